// Small pieces the home window's screens share: icons, spinner, hints, logo, history buttons,
// the start button, placeholders and the toaster.

import * as Tooltip from "@radix-ui/react-tooltip";
import type { ReactNode } from "react";
import { Toaster } from "sonner";
import logoDark from "./assets/logo-dark.svg";
import logoLight from "./assets/logo-light.svg";
import { useHistoryNav, useNavigate } from "./router";
import { Icon, Spinner, useStore } from "../shared";
import { getResolvedTheme, subscribeTheme } from "./theme";

export { Icon, Spinner };

const resolvedTheme = { get: getResolvedTheme, subscribe: subscribeTheme };

export function cx(...parts: (string | false | null | undefined)[]): string {
  return parts.filter(Boolean).join(" ");
}

export function HoverHint({
  label,
  side = "top",
  align = "center",
  enabled = true,
  children,
}: {
  label: ReactNode;
  side?: "top" | "bottom" | "left" | "right";
  align?: "start" | "center" | "end";
  enabled?: boolean;
  children: ReactNode;
}) {
  if (!enabled) return <>{children}</>;
  return (
    <Tooltip.Root delayDuration={500}>
      <Tooltip.Trigger asChild>
        <span className="inline-flex">{children}</span>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content
          side={side}
          align={align}
          sideOffset={6}
          collisionPadding={8}
          className="pointer-events-none z-[1000] max-w-[260px] rounded-md bg-foreground px-2 py-1 text-center text-[11px] font-medium text-background shadow"
        >
          {label}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

export function useResolvedTheme(): "light" | "dark" {
  return useStore(resolvedTheme);
}

export function Logo({ className = "h-4" }: { className?: string }) {
  return (
    <>
      <img src={logoLight} alt="Tulorvane" draggable={false} className={cx(className, "w-auto dark:hidden")} />
      <img src={logoDark} alt="" aria-hidden="true" draggable={false} className={cx(className, "hidden w-auto dark:block")} />
    </>
  );
}

function NavButton({ label, icon, enabled, onClick }: { label: string; icon: string; enabled: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      aria-label={label}
      aria-disabled={!enabled}
      onClick={() => enabled && onClick()}
      className={cx(
        "tul-focus inline-flex size-7 items-center justify-center rounded-md",
        enabled ? "hover:bg-muted" : "cursor-default opacity-40",
      )}
    >
      <Icon name={icon} className="!text-[18px]" />
    </button>
  );
}

export function HistoryButtons() {
  const { canBack, canForward, goBack, goForward } = useHistoryNav();
  return (
    <div className="flex items-center gap-0.5" data-no-drag>
      <NavButton label="Назад" icon="chevron_left" enabled={canBack} onClick={goBack} />
      <NavButton label="Вперёд" icon="chevron_right" enabled={canForward} onClick={goForward} />
    </div>
  );
}

export function HomeLogoNav() {
  const navigate = useNavigate();
  return (
    <div className="flex items-center gap-2">
      <button type="button" aria-label="На главную" className="tul-focus rounded-md p-1" onClick={() => navigate("/")}>
        <Logo className="h-4" />
      </button>
      <HistoryButtons />
    </div>
  );
}

export function StartButton({
  label,
  onClick,
  disabled,
  busy,
  ariaLabel,
  testId,
}: {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  busy?: boolean;
  ariaLabel?: string;
  testId?: string;
}) {
  return (
    <button
      type="button"
      data-testid={testId}
      aria-label={ariaLabel}
      aria-busy={busy || undefined}
      disabled={disabled}
      onClick={onClick}
      className="home-start tul-focus inline-flex h-9 min-w-[136px] items-center justify-center gap-1.5 rounded-full px-4 text-[13px] font-semibold text-white transition disabled:cursor-not-allowed disabled:opacity-50"
    >
      <Icon name={busy ? "progress_activity" : "play_arrow"} filled className={cx("!text-[18px]", busy && "animate-spin")} />
      {label}
    </button>
  );
}

/// Placeholder bars while something loads.
export function Bars({ label, widths, className }: { label: string; widths: number[]; className?: string }) {
  return (
    <div role="status" aria-label={label} className={cx("flex flex-col gap-2.5", className)}>
      {widths.map((w, i) => (
        <div key={i} className="h-3.5 animate-pulse rounded bg-muted" style={{ width: `${w}%` }} />
      ))}
    </div>
  );
}

export function AppToaster() {
  const theme = useResolvedTheme();
  return (
    <Toaster
      theme={theme}
      position="bottom-right"
      offset={{ bottom: 76, right: 24 }}
      duration={2600}
      toastOptions={{
        className: "home-toast",
        style: { width: "fit-content", maxWidth: 440, background: "var(--popover)", color: "var(--popover-foreground)", borderColor: "var(--border)" },
      }}
    />
  );
}
