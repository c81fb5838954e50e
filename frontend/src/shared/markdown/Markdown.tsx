// Markdown of AI answers, for the overlay's finished answer cards (AnswerMarkdown) and the home
// page's meeting chat and ask dialog (ChatMarkdown). GitHub-flavoured markdown plus TeX math.
// Safe by construction: raw HTML is never rendered (no rehype-raw), formulas are typeset with
// `trust` off so \href, \url and \html* produce no links or attributes, and links are drawn as
// underlined text without an address: an answer can never send the user anywhere.
// The formula typesetter is loaded when the first text that may hold a formula is drawn
// (formulas.ts); until it is there, formulas take their place unseen and are set once it arrives.
import { memo, useEffect, useState, type ReactNode } from "react";
import ReactMarkdown, { type Components, type Options } from "react-markdown";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import type { Element, ElementContent } from "hast";

export const KATEX_OPTIONS = {
  trust: false,
  maxSize: 100,
  maxExpand: 1000,
  throwOnError: false,
  strict: "ignore",
  output: "htmlAndMathml",
} as const;

const chatRemarkPlugins = [remarkGfm, remarkMath];
const answerRemarkPlugins = [remarkGfm, remarkMath, remarkHardBreaks];
type RehypePlugins = NonNullable<Options["rehypePlugins"]>;
const NO_PLUGINS: RehypePlugins = [];

/// remark-math's formula syntax: $…$, $$…$$ and ```math fences.
const MAY_HAVE_FORMULA = /\$|(```|~~~)\s*math/;

let formulaPlugins: RehypePlugins | null = null;
let formulasLoading: Promise<void> | null = null;

/// Loads the formula typesetter (once; again after a failed load).
export function loadFormulas(): Promise<void> {
  formulasLoading ??= import("./formulas").then(
    ({ rehypeKatex }) => {
      formulaPlugins = [[rehypeKatex, KATEX_OPTIONS]];
    },
    (e: unknown) => {
      formulasLoading = null;
      throw e;
    },
  );
  return formulasLoading;
}

type Formulas = "none" | "pending" | "failed" | RehypePlugins;

/// The rehype plugins for `text`: none when it holds no formula, the typesetter once loaded; "pending"
/// while it loads (the component re-renders when it is there), "failed" when it could not be loaded.
function useFormulas(text: string): Formulas {
  const needed = MAY_HAVE_FORMULA.test(text);
  const [failed, setFailed] = useState(false);
  const [, setLoaded] = useState(false);
  useEffect(() => {
    if (!needed || formulaPlugins) return;
    let live = true;
    loadFormulas().then(
      () => live && setLoaded(true),
      (e: unknown) => {
        console.warn("formulas could not be loaded; they are shown as their source", e);
        if (live) setFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, [needed]);
  if (!needed) return "none";
  if (formulaPlugins) return formulaPlugins;
  return failed ? "failed" : "pending";
}

/// A formula before the typesetter is there: kept in the flow, not shown.
const pendingFormula: Components["code"] = ({ className, children }) =>
  /(^|\s)math-(inline|display)(\s|$)/.test(className ?? "") ? (
    <code className="tul-md-math-pending">{children}</code>
  ) : (
    codeElement({ className, children })
  );

const WORD_AFTER = "A-Za-zА-Яа-яЁё0-9_";
const CLOSING_BOLD_GLUED = new RegExp(`(\\*\\*[^\\s*][^*]*\\*\\*)(?=[${WORD_AFTER}])`, "g");

/// A space after a closing bold span glued to the next word ("**Итог**дальше" would not parse as
/// bold otherwise).
export function spaceAfterBold(text: string): string {
  return text.replace(CLOSING_BOLD_GLUED, "$1 ");
}

/// The answer text as the full renderer parses it.
export function prepareAnswerMarkdown(text: string): string {
  return spaceAfterBold(text);
}

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
}

/// Every single line break of prose stays a line break: answers are written line by line, not as
/// reflowed paragraphs. Done on the parsed tree, not the text, so code blocks keep their lines as
/// they are.
export function remarkHardBreaks() {
  const walk = (node: MdNode) => {
    if (!node.children) return;
    const out: MdNode[] = [];
    for (const child of node.children) {
      if (child.type === "text" && child.value!.includes("\n")) {
        child.value!.split("\n").forEach((part, i) => {
          if (i > 0) out.push({ type: "break" });
          if (part) out.push({ type: "text", value: part });
        });
      } else {
        walk(child);
        out.push(child);
      }
    }
    node.children = out;
  };
  return walk;
}

const isBlank = (c: ElementContent) => c.type === "text" && c.value.trim() === "";

/// A paragraph made only of bold text reads as a heading in answers.
function onlyBold(node: Element | undefined): boolean {
  const kids = node?.children.filter((c) => !isBlank(c)) ?? [];
  return kids.length === 1 && kids[0].type === "element" && kids[0].tagName === "strong";
}

function codeElement({ className, children }: { className?: string; children?: ReactNode }) {
  return /(^|\s)language-/.test(className ?? "") ? (
    <code className={className}>{children}</code>
  ) : (
    <code className="tul-md-code">{children}</code>
  );
}

const shared: Components = {
  a: ({ children }) => <span className="tul-md-a">{children}</span>,
  ul: ({ children }) => <ul className="tul-md-ul">{children}</ul>,
  ol: ({ children, start }) => (
    <ol className="tul-md-ol" start={start}>
      {children}
    </ol>
  ),
  blockquote: ({ children }) => <blockquote className="tul-md-quote">{children}</blockquote>,
  hr: () => <hr className="tul-md-hr" />,
  pre: ({ children }) => <pre className="tul-md-pre">{children}</pre>,
  code: codeElement,
  table: ({ children }) => (
    <div className="tul-md-table-wrap">
      <table className="tul-md-table">{children}</table>
    </div>
  ),
  input: ({ type, checked }) =>
    type === "checkbox" ? (
      <span className="tul-md-task" aria-hidden="true">
        {checked ? "☑ " : "☐ "}
      </span>
    ) : null,
};

const heading = ({ children }: { children?: ReactNode }) => <div className="tul-md-h">{children}</div>;

const answerComponents: Components = {
  ...shared,
  p: ({ node, children }) =>
    onlyBold(node) ? <div className="tul-md-h">{children}</div> : <p className="tul-md-p">{children}</p>,
  h1: heading,
  h2: heading,
  h3: heading,
  h4: heading,
  h5: heading,
  h6: heading,
  img: ({ alt }) => (alt ? <em className="tul-md-img">{alt}</em> : null),
};

const chatComponents: Components = {
  ...shared,
  p: ({ children }) => <p className="tul-md-p">{children}</p>,
  h1: ({ children }) => <div className="tul-md-h tul-md-h1">{children}</div>,
  h2: ({ children }) => <div className="tul-md-h tul-md-h2">{children}</div>,
  h3: ({ children }) => <div className="tul-md-h tul-md-h3">{children}</div>,
  h4: ({ children }) => <div className="tul-md-h tul-md-h4">{children}</div>,
  h5: ({ children }) => <div className="tul-md-h tul-md-h4">{children}</div>,
  h6: ({ children }) => <div className="tul-md-h tul-md-h4">{children}</div>,
  img: ({ alt }) => (alt ? <span className="tul-md-img">[{alt}]</span> : null),
};

function Rendered({ text, components, remarkPlugins }: { text: string; components: Components; remarkPlugins: typeof answerRemarkPlugins }) {
  const formulas = useFormulas(text);
  const pending = formulas === "pending";
  return (
    <ReactMarkdown
      remarkPlugins={remarkPlugins}
      rehypePlugins={typeof formulas === "string" ? NO_PLUGINS : formulas}
      components={pending ? { ...components, code: pendingFormula } : components}
      skipHtml
      urlTransform={() => ""}
    >
      {text}
    </ReactMarkdown>
  );
}

/// A finished answer in the overlay. Re-rendered only when the text changes.
export const AnswerMarkdown = memo(function AnswerMarkdown({ text, className }: { text: string; className?: string }) {
  return <div className={className ? `tul-md ${className}` : "tul-md"}><Rendered text={prepareAnswerMarkdown(text)} components={answerComponents} remarkPlugins={answerRemarkPlugins} /></div>;
});

/// An answer in the home page's meeting chat and ask dialog (compact styles).
export const ChatMarkdown = memo(function ChatMarkdown({ text, className }: { text: string; className?: string }) {
  const cls = className ? `tul-md tul-md-compact ${className}` : "tul-md tul-md-compact";
  return <div className={cls}><Rendered text={text} components={chatComponents} remarkPlugins={chatRemarkPlugins} /></div>;
});
