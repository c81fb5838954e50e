// The overlay window itself: placement at the top centre, drag by the empty areas, resize by the
// edge handles, and the sizes answers and a cleared meeting ask for.
import { useEffect, useRef, type MouseEvent, type PointerEvent } from "react";
import { getCurrentWindow } from "../shared/bridge";
import { resizeLimits, resizeTo, topCenter, type Edge, type Monitor, type ResizeBase } from "./lifecycle";

export const win = getCurrentWindow();

export async function positionTopCenter(): Promise<void> {
  try {
    const monitor = (await win.currentMonitor()) as Monitor | null;
    if (!monitor) return;
    const outer = await win.outerSize();
    await win.setPosition(topCenter(monitor, outer));
  } catch (e) {
    console.warn("positionTopCenter failed:", e);
  }
}

/// Answers need room: a shorter window grows to 640 logical pixels. Size is a comfort only.
export async function growForAnswers(): Promise<void> {
  try {
    const outer = await win.outerSize();
    if (outer.height < Math.round(640 * window.devicePixelRatio)) await win.setSize({ width: 560, height: 640 });
  } catch {
    // Size is a comfort only.
  }
}

/// A cleared meeting goes back to the first size.
export function restoreStartSize(): void {
  win.setSize({ width: 560, height: 400 }).catch(() => undefined);
}

// Not a drag area: controls, the popover, and anything inside a scroll pane but its placeholder.
const NO_DRAG = "button, input, textarea, select, a, [role=tab], [role=switch], .tul-copy, .tul-to-end, .tul-qs-popover, [data-no-drag]";

function isDragArea(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return true;
  if (target.closest(NO_DRAG)) return false;
  if (target.closest(".tul-scroll") && !target.closest(".tul-empty")) return false;
  return true;
}

/// A press on an empty area drags the window; a double press puts it back at the top centre.
export function onDragMouseDown(e: MouseEvent) {
  if (e.button !== 0 || !isDragArea(e.target)) return;
  if (e.detail === 2) void positionTopCenter();
  else win.startDragging().catch(() => undefined);
}

type ResizeGesture = { edge: Edge; x: number; y: number; base?: ResizeBase };

/// Places the window at the top centre once, and gives the edge handles' properties.
export function useOverlayWindow() {
  useEffect(() => void positionTopCenter(), []);

  const resize = useRef<ResizeGesture | null>(null);
  const onResizeDown = (edge: Edge) => (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.currentTarget.setPointerCapture(e.pointerId);
    const r: ResizeGesture = { edge, x: e.screenX, y: e.screenY };
    resize.current = r;
    void (async () => {
      try {
        const outer = await win.outerSize();
        const [pos, monitor] = await Promise.all([
          win.outerPosition().catch(() => null),
          win.currentMonitor().catch(() => null) as Promise<Monitor | null>,
        ]);
        r.base = resizeLimits(outer, pos, monitor);
      } catch {
        resize.current = null;
      }
    })();
  };
  const onResizeMove = (e: PointerEvent<HTMLDivElement>) => {
    const r = resize.current;
    if (!r?.base) return;
    const size = resizeTo(r.edge, r.base, e.screenX - r.x, e.screenY - r.y, window.devicePixelRatio);
    win.setPhysicalSize(size).catch(() => undefined);
  };
  const onResizeEnd = (e: PointerEvent<HTMLDivElement>) => {
    if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
    resize.current = null;
  };
  const handle = (edge: Edge) => ({
    className: `tul-resize-${edge.toLowerCase()}`,
    "data-testid": `resize-${edge}`,
    onPointerDown: onResizeDown(edge),
    onPointerMove: onResizeMove,
    onPointerUp: onResizeEnd,
    onPointerCancel: onResizeEnd,
  });
  return { handle };
}
