// The bar across the top of the home window. The window manager draws the window's own title bar
// and buttons on this system, so no room is kept for them; dragging the bar still moves the window.

import type { MouseEvent as ReactMouseEvent, ReactNode } from "react";
import { getCurrentWindow } from "../shared";
import { HomeAccountMenu } from "./HomeAccountMenu";
import { SearchPalette } from "./meetings/SearchPalette";
import { HistoryButtons } from "./homeUi";

const NO_DRAG = 'button, a, input, textarea, select, [role="menu"], [role="menuitem"], [role="dialog"], [role="alertdialog"], [data-no-drag]';

export function beginTitleBarDrag(e: ReactMouseEvent | MouseEvent): void {
  if (e.button !== 0) return;
  const target = e.target as Element | null;
  if (target?.closest?.(NO_DRAG)) return;
  e.preventDefault();
  const x0 = e.clientX;
  const y0 = e.clientY;
  const stop = () => {
    window.removeEventListener("mousemove", onMove);
    window.removeEventListener("mouseup", stop);
  };
  const onMove = (m: MouseEvent) => {
    if ((m.buttons & 1) === 0) return stop();
    if (Math.abs(m.clientX - x0) < 4 && Math.abs(m.clientY - y0) < 4) return;
    stop();
    getCurrentWindow()
      .startDragging()
      .catch((err) => {
        if ((window as { webkit?: unknown }).webkit) console.warn("[drag] startDragging failed:", err);
      });
  };
  window.addEventListener("mousemove", onMove);
  window.addEventListener("mouseup", stop);
}

export function HomeTitleBar({
  title,
  searchAction,
  secondaryAction,
  primaryAction,
}: {
  title: string;
  searchAction?: ReactNode;
  secondaryAction?: ReactNode;
  primaryAction?: ReactNode;
}) {
  return (
    <header
      data-testid="home-title-bar"
      onMouseDown={beginTitleBarDrag}
      className="relative z-20 flex h-[52px] shrink-0 items-center gap-3 border-b border-border bg-background px-3 select-none"
    >
      <HistoryButtons />
      <h1 className="shrink-0 text-[15px] font-semibold">{title}</h1>
      <div className="w-[clamp(180px,28vw,340px)]" data-no-drag>
        <SearchPalette presentation="field" />
      </div>
      {searchAction}
      <div className="ml-auto flex items-center gap-2">
        {secondaryAction}
        {primaryAction}
        <HomeAccountMenu />
      </div>
    </header>
  );
}
