// The overlay panel as it looks during a meeting, shown on the sign-in screen as a picture that tilts
// when dragged. Its controls are inert (out of the Tab order, not pressable); nothing reaches the back end.

import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { OverlayPanel, type OverlayView } from "../overlay/OverlayPanel";
import { DEMO_CARD, DEMO_LINES, demoScale } from "./signInDemoData";

const NO_TILT = 'button, input, textarea, select, a, [role="switch"], [role="tab"], [role="menuitem"], [data-no-drag], .tul-tlist, .tul-slist, .tul-pane';

const nothing = () => {};
const DEMO_ROWS = DEMO_LINES.map((l) => ({ id: l.id, who: l.who, time: l.t, text: l.text, partial: false, confirmedText: l.text }));
const DEMO_ANSWER = { ...DEMO_CARD, kind: "help" as const, smart: false, streaming: false, fresh: false, failed: false };

export function SignInDemo() {
  const area = useRef<HTMLDivElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const [running, setRunning] = useState(false);
  const [muted, setMuted] = useState(false);
  const [sysMuted, setSysMuted] = useState(false);
  const [view, setView] = useState<OverlayView>("suggestions");
  const [smart, setSmart] = useState(false);
  const [alwaysOnTop, setAlwaysOnTop] = useState(true);
  const [screenshots, setScreenshots] = useState(false);
  const [stealth, setStealth] = useState(true);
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
      {/* A picture of the overlay, not controls: inert keeps its buttons out of the Tab order and the
          accessibility tree, and lets a press on it reach the area (which tilts the picture). */}
      <div
        ref={panel}
        inert
        className="home-demo tul-root"
        style={
          {
            "--glass": "color-mix(in srgb, var(--black) 85%, transparent)",
            transform: `translate(${offset.x}px, ${offset.y}px) scale(${scale})`,
            transition: offset.dragging ? "none" : "transform 500ms cubic-bezier(0.22, 1, 0.36, 1)",
          } as React.CSSProperties
        }
      >
        <div className="relative h-[600px] w-[520px]">
          <OverlayPanel
            running={running}
            muted={muted}
            sysMuted={sysMuted}
            elapsedSec={elapsedSec}
            view={view}
            smart={smart}
            alwaysOnTop={alwaysOnTop}
            screenshots={screenshots}
            stealth={stealth}
            disableSuggestionsPin
            lines={DEMO_ROWS}
            suggestions={[DEMO_ANSWER]}
            busy={false}
            onMuteToggle={() => setMuted((v) => !v)}
            onSysMuteToggle={() => setSysMuted((v) => !v)}
            onRunToggle={() => setRunning((v) => !v)}
            onViewChange={setView}
            onSmartChange={setSmart}
            onAlwaysOnTop={setAlwaysOnTop}
            onScreenshotsChange={setScreenshots}
            onStealthChange={setStealth}
            onAction={nothing}
            onAsk={nothing}
            onSettings={nothing}
            onClearContext={nothing}
            onEndMeeting={nothing}
            onDragMouseDown={nothing}
          />
        </div>
      </div>
    </div>
  );
}
