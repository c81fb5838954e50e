// The overlay as it looks during a meeting, shown on the sign-in screen. Its switches change only
// this demonstration; nothing reaches the back end.

import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { AnswerMarkdown } from "../shared";
import { formatDuration } from "./text";
import { DEMO_CARD, DEMO_LINES, demoScale } from "./signInDemoData";
import { cx, Icon } from "./ui";

const NO_TILT = 'button, input, textarea, select, a, [role="switch"], [role="tab"], [role="menuitem"], [data-no-drag], .tul-tlist, .tul-slist, .tul-pane';

function DemoPanel({ running, elapsedSec, onToggleRun, muted, onToggleMute }: {
  running: boolean;
  elapsedSec: number;
  onToggleRun: () => void;
  muted: boolean;
  onToggleMute: () => void;
}) {
  return (
    <div className="flex h-[600px] w-[460px] flex-col overflow-hidden rounded-[20px] border border-white/10 text-[#fafafa] shadow-2xl" style={{ background: "var(--glass)", backdropFilter: "blur(18px)" }}>
      <div className="flex items-center gap-2 border-b border-white/10 px-4 py-3">
        <span className={cx("size-2 rounded-full", running ? "bg-[#c0392b]" : "bg-white/40")} />
        <span className="font-mono text-[13px] tabular-nums">{formatDuration(elapsedSec)}</span>
        <div className="ml-auto flex items-center gap-1">
          <button type="button" aria-label={muted ? "Включить микрофон" : "Выключить микрофон"} onClick={onToggleMute} className="rounded-md p-1 hover:bg-white/10">
            <Icon name={muted ? "mic_off" : "mic"} className="!text-[18px]" />
          </button>
          <button type="button" aria-label={running ? "Пауза" : "Продолжить"} onClick={onToggleRun} className="rounded-md p-1 hover:bg-white/10">
            <Icon name={running ? "pause" : "play_arrow"} className="!text-[18px]" />
          </button>
        </div>
      </div>
      <div className="tul-tlist flex flex-col gap-2 overflow-hidden px-4 py-3">
        {DEMO_LINES.map((l) => (
          <div key={l.id} className="text-[12.5px] leading-snug">
            <span className={cx("mr-1.5 font-semibold", l.who === "M" ? "text-[#8fb4ff]" : "text-white/70")}>
              {l.who === "M" ? "Я" : "Собеседник"} <span className="font-normal text-white/40">{l.t}</span>
            </span>
            {l.text}
          </div>
        ))}
      </div>
      <div className="tul-slist mx-3 mb-3 mt-auto rounded-xl border border-white/10 bg-white/5 p-3 text-[12.5px]">
        <div className="mb-1.5 flex items-center gap-1.5 text-[11px] text-white/60">
          <Icon name="auto_awesome" className="!text-[14px]" /> Помощь · {DEMO_CARD.when} · {DEMO_CARD.elapsed}
        </div>
        <AnswerMarkdown text={DEMO_CARD.body} />
      </div>
    </div>
  );
}

export function SignInDemo() {
  const area = useRef<HTMLDivElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const [running, setRunning] = useState(false);
  const [muted, setMuted] = useState(false);
  const [elapsedSec, setElapsedSec] = useState(42);
  const [scale, setScale] = useState(0.85);
  const [offset, setOffset] = useState({ x: 0, y: 0, dragging: false });

  useEffect(() => {
    if (!running) return;
    const base = elapsedSec;
    const began = Date.now();
    const t = setInterval(() => setElapsedSec(base + Math.floor((Date.now() - began) / 1000)), 1000);
    return () => clearInterval(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [running]);

  useLayoutEffect(() => {
    const a = area.current;
    const p = panel.current;
    if (!a || !p) return;
    const update = () => {
      const next = demoScale(a.clientWidth, a.clientHeight, p.offsetWidth, p.offsetHeight);
      setScale((s) => (Math.abs(s - next) < 0.001 ? s : next));
    };
    const ro = new ResizeObserver(update);
    ro.observe(a);
    ro.observe(p);
    update();
    return () => ro.disconnect();
  }, []);

  const onMouseDown = (e: ReactMouseEvent) => {
    if (e.button !== 0 || (e.target as Element).closest(NO_TILT)) return;
    const x0 = e.clientX;
    const y0 = e.clientY;
    let active = false;
    const move = (m: MouseEvent) => {
      const dx = m.clientX - x0;
      const dy = m.clientY - y0;
      if (!active && Math.hypot(dx, dy) < 5) return;
      active = true;
      setOffset({ x: 0.35 * dx, y: 0.35 * dy, dragging: true });
    };
    const end = () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", end);
      window.removeEventListener("blur", end);
      if (active) setOffset({ x: 0, y: 0, dragging: false });
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", end);
    window.addEventListener("blur", end);
  };

  return (
    <div ref={area} onMouseDown={onMouseDown} className="absolute inset-6 flex items-center justify-center" data-testid="sign-in-demo">
      <div
        ref={panel}
        className="tul-root"
        style={
          {
            "--glass": "color-mix(in srgb, var(--black) 85%, transparent)",
            transform: `translate(${offset.x}px, ${offset.y}px) scale(${scale})`,
            transition: offset.dragging ? "none" : "transform 500ms cubic-bezier(0.22, 1, 0.36, 1)",
          } as React.CSSProperties
        }
      >
        <DemoPanel
          running={running}
          elapsedSec={elapsedSec}
          onToggleRun={() => setRunning((r) => !r)}
          muted={muted}
          onToggleMute={() => setMuted((m) => !m)}
        />
      </div>
    </div>
  );
}
