// Small building blocks of the overlay: icons, tooltips rendered into the overlay's root, the copy
// button, the sticky scroll pane and the streamed-answer text.
import * as Tooltip from "@radix-ui/react-tooltip";
import { Fragment, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactElement, type ReactNode } from "react";
import { copyText } from "./transcript";
import { formatStreaming, type Inline } from "./streamFormat";
import { Icon } from "../shared";

export { Icon };

let portalWarned = false;
/// Where tooltips and popovers go: the overlay's root, so that its colours apply.
export function overlayRoot(warning: string): HTMLElement {
  const root = document.querySelector<HTMLElement>(".tul-root");
  if (root) return root;
  if (!portalWarned) {
    portalWarned = true;
    console.warn(warning);
  }
  return document.body;
}

export function Tip({
  label,
  side = "bottom",
  align = "center",
  children,
}: {
  label: string;
  side?: "top" | "bottom";
  align?: "start" | "center" | "end";
  children: ReactElement;
}) {
  // The portal's container is looked up when the tip opens, once the overlay's root is in place.
  const [open, setOpen] = useState(false);
  return (
    <Tooltip.Root open={open} onOpenChange={setOpen}>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      {open && (
        <Tooltip.Portal container={overlayRoot("[Tip] .tul-root не найден — портал ушёл в document.body, токены .tul-* не разрешатся")}>
          <Tooltip.Content className="tul-tip" side={side} align={align} sideOffset={6} collisionPadding={8}>
            {label}
          </Tooltip.Content>
        </Tooltip.Portal>
      )}
    </Tooltip.Root>
  );
}

export function TipProvider({ children }: { children: ReactNode }) {
  return <Tooltip.Provider delayDuration={450}>{children}</Tooltip.Provider>;
}

export function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(copyText(text));
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 1200);
    } catch {
      // The clipboard refused: nothing to show.
    }
  };
  return (
    <Tip label={copied ? "Скопировано" : "Скопировать"} side="top">
      <button type="button" className="tul-copy" aria-label="Скопировать" data-testid="copy" onClick={copy}>
        <Icon name={copied ? "check" : "content_copy"} />
      </button>
    </Tip>
  );
}

const AT_BOTTOM_PX = 48;

/// A scroll pane that follows its end while the reader is there, and pins a new answer's top to
/// the top of the pane.
export function StickyScrollView({
  active,
  initiallyStuckToBottom = true,
  children,
  testId,
}: {
  active: boolean;
  initiallyStuckToBottom?: boolean;
  children: ReactNode;
  testId?: string;
}) {
  const view = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const stuck = useRef(initiallyStuckToBottom);
  const pinned = useRef(false);
  const pinKey = useRef<string | undefined>(undefined);
  const pinTop = useRef(0);
  const ignoreUntil = useRef(0);
  const [atBottom, setAtBottom] = useState(true);

  const spacerAndAnchor = () => {
    const c = content.current;
    return {
      anchor: c?.querySelector<HTMLElement>("[data-pin-anchor]") ?? null,
      spacer: c?.querySelector<HTMLElement>("[data-pin-spacer]") ?? null,
    };
  };
  const renewSpacer = () => {
    const v = view.current;
    const { anchor, spacer } = spacerAndAnchor();
    if (v && anchor && spacer) spacer.style.minHeight = `${Math.max(0, v.clientHeight - anchor.offsetHeight)}px`;
  };
  const measure = () => {
    const v = view.current;
    if (v) setAtBottom(v.scrollHeight - v.scrollTop - v.clientHeight <= AT_BOTTOM_PX);
  };
  const follow = () => {
    const v = view.current;
    if (!v) return;
    const { anchor } = spacerAndAnchor();
    const key = anchor?.dataset.pinKey;
    if (anchor && key !== undefined && key !== pinKey.current) {
      pinKey.current = key;
      pinned.current = true;
      stuck.current = false;
      pinTop.current = anchor.offsetTop;
      renewSpacer();
      ignoreUntil.current = performance.now() + 800;
      v.scrollTo({ top: anchor.offsetTop, behavior: "smooth" });
    } else if (pinned.current) {
      renewSpacer();
      // Content above the anchor may change (a withdrawn request): the anchor stays on top.
      if (anchor && anchor.offsetTop !== pinTop.current) {
        pinTop.current = anchor.offsetTop;
        ignoreUntil.current = performance.now() + 800;
        v.scrollTo({ top: anchor.offsetTop, behavior: "smooth" });
      }
    } else if (stuck.current) {
      ignoreUntil.current = performance.now() + 80;
      v.scrollTop = v.scrollHeight;
    }
    measure();
  };

  useLayoutEffect(follow);
  useEffect(() => {
    // Content that grows without a new render (fonts, formulas, images) is followed as well.
    if (!content.current || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => follow());
    ro.observe(content.current);
    if (view.current) ro.observe(view.current);
    return () => ro.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Scrolls the reader makes follow wheel, touch, keys or a press on the scroll bar; the others
  // (the end of a smooth scroll, content changes) must not unpin or unstick the view.
  const lastInput = useRef(-Infinity);
  const onInput = () => void (lastInput.current = performance.now());
  const onScroll = () => {
    const v = view.current;
    if (!v) return;
    const bottom = v.scrollHeight - v.scrollTop - v.clientHeight <= AT_BOTTOM_PX;
    setAtBottom(bottom);
    const now = performance.now();
    if (now < ignoreUntil.current || now - lastInput.current > 1000) return;
    stuck.current = bottom;
    pinned.current = false;
  };
  const toEnd = () => {
    const v = view.current;
    if (!v) return;
    pinned.current = false;
    const { spacer } = spacerAndAnchor();
    if (spacer) spacer.style.minHeight = "0px";
    stuck.current = true;
    ignoreUntil.current = performance.now() + 800;
    v.scrollTo({ top: v.scrollHeight, behavior: "smooth" });
  };

  return (
    <div className="tul-scroll-wrap">
      <div
        ref={view}
        className="tul-scroll"
        onScroll={onScroll}
        onWheel={onInput}
        onTouchMove={onInput}
        onKeyDown={onInput}
        onPointerDown={onInput}
        data-testid={testId}
      >
        <div ref={content}>{children}</div>
      </div>
      {active && !atBottom && (
        <button type="button" className="tul-to-end" aria-label="Прокрутить вниз" data-testid="scroll-to-end" onClick={toEnd}>
          <Icon name="arrow_downward" />
        </button>
      )}
    </div>
  );
}

/// The answer being streamed: light markdown where every word fades in once, keyed by its place
/// in the whole text so that appended text animates only the new words.
export function StreamingText({ text }: { text: string }) {
  const blocks = useMemo(() => formatStreaming(text), [text]);
  let n = 0;
  const words = (s: string, wrap?: (w: ReactNode) => ReactNode) =>
    s.split(/(\s+)/).map((w) => {
      if (w === "") return null;
      if (/^\s+$/.test(w)) return w;
      const k = n++;
      const el = (
        <span key={`w${k}`} className="tul-word">
          {w}
        </span>
      );
      return wrap ? <Fragment key={`f${k}`}>{wrap(el)}</Fragment> : el;
    });
  const inline = (parts: Inline[]) =>
    parts.map((p, i) => {
      switch (p.kind) {
        case "b":
          return <strong key={i}>{words(p.text)}</strong>;
        case "i":
          return <em key={i}>{words(p.text)}</em>;
        case "bi":
          return (
            <strong key={i}>
              <em>{words(p.text)}</em>
            </strong>
          );
        case "s":
          return <s key={i}>{words(p.text)}</s>;
        case "code":
          return (
            <code key={i} className="tul-md-code">
              {p.text}
            </code>
          );
        case "link":
          return (
            <span key={i} className="tul-md-a">
              {words(p.text)}
            </span>
          );
        default:
          return <Fragment key={i}>{words(p.text)}</Fragment>;
      }
    });
  return (
    <div className="tul-md tul-md-stream">
      {blocks.map((b, i) => {
        switch (b.type) {
          case "pre":
            return (
              <pre key={i} className="tul-md-pre">
                {b.text}
              </pre>
            );
          case "hr":
            return <hr key={i} className="tul-md-hr" />;
          case "ul":
            return (
              <ul key={i} className="tul-md-ul">
                {b.items.map((it, j) => (
                  <li key={j}>{inline(it)}</li>
                ))}
              </ul>
            );
          case "ol":
            return (
              <ol key={i} className="tul-md-ol" start={b.start}>
                {b.items.map((it, j) => (
                  <li key={j}>{inline(it)}</li>
                ))}
              </ol>
            );
          case "quote":
            return (
              <blockquote key={i} className="tul-md-quote">
                {b.lines.map((l, j) => (
                  <div key={j}>{inline(l)}</div>
                ))}
              </blockquote>
            );
          case "h":
            return (
              <div key={i} className="tul-md-h">
                {inline(b.inline)}
              </div>
            );
          case "space":
            return <div key={i} className="tul-md-space" />;
          default:
            return (
              <div key={i} className="tul-md-line">
                {inline(b.inline)}
              </div>
            );
        }
      })}
    </div>
  );
}
