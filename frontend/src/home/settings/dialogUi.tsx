// Building blocks of the settings and profiles dialogs: icons, buttons, switches, the select menu,
// the modal frame, confirmations and the entrance stagger.
import * as AlertDialog from "@radix-ui/react-alert-dialog";
import * as Dialog from "@radix-ui/react-dialog";
import * as Menu from "@radix-ui/react-dropdown-menu";
import * as SwitchPrimitive from "@radix-ui/react-switch";
import { motion, useReducedMotion } from "motion/react";
import { Children, type ButtonHTMLAttributes, type ComponentProps, type ReactNode } from "react";
import { Icon, Spinner } from "../../shared";
import { cx } from "./util";

export { Icon, Spinner };

type Variant = "primary" | "outline" | "ghost" | "destructive" | "link";
const VARIANTS: Record<Variant, string> = {
  primary: "bg-primary text-primary-foreground hover:opacity-90",
  outline: "border border-border bg-background hover:bg-muted",
  ghost: "hover:bg-muted",
  destructive: "bg-destructive text-destructive-foreground hover:opacity-90",
  link: "text-muted-foreground underline-offset-2 hover:underline hover:text-foreground !h-auto !px-0",
};

export function Button({
  variant = "outline",
  size = "md",
  className,
  ...rest
}: ComponentProps<"button"> & { variant?: Variant; size?: "sm" | "md" }) {
  return (
    <button
      type="button"
      {...rest}
      className={cx(
        "inline-flex shrink-0 items-center justify-center gap-1.5 rounded-md font-medium whitespace-nowrap transition-colors outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:pointer-events-none disabled:opacity-50",
        size === "sm" ? "h-7 px-2.5 text-[12px]" : "h-8 px-3 text-[13px]",
        VARIANTS[variant],
        className,
      )}
    />
  );
}

export function IconButton({ icon, label, className, ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { icon: string; label: string }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      {...rest}
      className={cx(
        "inline-flex size-8 shrink-0 items-center justify-center rounded-md text-muted-foreground transition-colors outline-none hover:bg-muted hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50",
        className,
      )}
    >
      <Icon name={icon} className="!text-[18px]" />
    </button>
  );
}

export function Switch({
  checked,
  onChange,
  label,
  disabled,
  testId,
}: {
  checked: boolean;
  onChange: (on: boolean) => void;
  label: string;
  disabled?: boolean;
  testId?: string;
}) {
  return (
    <SwitchPrimitive.Root
      checked={checked}
      onCheckedChange={onChange}
      aria-label={label}
      disabled={disabled}
      data-testid={testId}
      className="relative inline-flex h-5 w-9 shrink-0 items-center rounded-full bg-input transition-colors outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50 data-[state=checked]:bg-primary"
    >
      <SwitchPrimitive.Thumb className="block size-4 translate-x-0.5 rounded-full bg-background shadow transition-transform data-[state=checked]:translate-x-[18px]" />
    </SwitchPrimitive.Root>
  );
}

export interface SelectOption {
  value: string;
  label: string;
}

/// A button showing the chosen option and a menu of the others; the raw value shows when no option matches.
export function SelectMenu({
  value,
  options,
  onChange,
  label,
  disabled,
  className,
  testId,
}: {
  value: string;
  options: SelectOption[];
  onChange: (value: string) => void;
  label: string;
  disabled?: boolean;
  className?: string;
  testId?: string;
}) {
  const current = options.find((o) => o.value === value);
  const shown = current ? current.label : value;
  return (
    <Menu.Root modal={false}>
      <Menu.Trigger asChild disabled={disabled}>
        {/* The name holds the shown choice, so the button is found by what it says on it. */}
        <button
          type="button"
          aria-label={shown ? `${label}: ${shown}` : label}
          data-testid={testId}
          className={cx(
            "inline-flex h-8 items-center justify-between gap-2 rounded-md border border-border bg-background px-2.5 text-left text-[13px] outline-none hover:bg-muted focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50",
            className,
          )}
        >
          <span className="truncate">{shown}</span>
          <Icon name="expand_more" className="!text-[18px] text-muted-foreground" />
        </button>
      </Menu.Trigger>
      <Menu.Portal>
        <Menu.Content
          align="end"
          sideOffset={4}
          className="z-[200] max-h-72 min-w-[var(--radix-dropdown-menu-trigger-width)] overflow-y-auto rounded-lg border border-border bg-popover p-1 text-popover-foreground shadow-lg"
        >
          <Menu.RadioGroup value={value} onValueChange={onChange}>
            {options.map((o) => (
              <Menu.RadioItem
                key={o.value}
                value={o.value}
                className="flex cursor-default items-center justify-between gap-3 rounded-md px-2 py-1.5 text-[13px] outline-none data-[highlighted]:bg-muted"
              >
                <span className="truncate">{o.label}</span>
                <Menu.ItemIndicator>
                  <Icon name="check" className="!text-[16px]" />
                </Menu.ItemIndicator>
              </Menu.RadioItem>
            ))}
          </Menu.RadioGroup>
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}

// Toasts sit outside the dialog (their undo buttons must work while it is open): pressing one does
// not count as a press on the backdrop.
function keepForToasts(e: { target: EventTarget | null; preventDefault(): void }) {
  if (e.target instanceof Element && e.target.closest("[data-sonner-toaster]")) e.preventDefault();
}

// Escape closes the dialog only when nothing inside has taken the key: the layer sees it first (in
// the capture phase), so the decision waits until the event has been through the page.
function closeOnUnhandledEscape(e: KeyboardEvent, close: () => void) {
  e.preventDefault(); // keeps the layer itself from closing
  let taken = false;
  const prevent = e.preventDefault.bind(e);
  e.preventDefault = () => {
    taken = true;
    prevent();
  };
  const after = (k: Event) => {
    if (k !== e) return;
    window.removeEventListener("keydown", after);
    if (!taken) close();
  };
  window.addEventListener("keydown", after);
  setTimeout(() => window.removeEventListener("keydown", after), 0);
}

/// The full-window modal both dialogs use: a dimmed backdrop and a centred card that springs in.
/// The card and its content are opaque from the first frame: only the backdrop fades and the card only
/// moves, so a busy machine that drops the animation's frames still shows the content at once.
/// The backdrop is a plain dim, not a backdrop filter: a blur of the whole window is redrawn for every
/// frame of the fade and of the card's and sections' entrances, and on a loaded machine without a GPU
/// that alone held each new section back by most of a second.
export function ModalFrame({
  title,
  width,
  height,
  maxW,
  maxH,
  onClose,
  children,
  testId,
}: {
  title: string;
  width: number;
  height: number;
  maxW: string;
  maxH: string;
  onClose: () => void;
  children: ReactNode;
  testId?: string;
}) {
  const reduced = useReducedMotion();
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay asChild>
          <motion.div
            className="fixed inset-0 z-[100] bg-black/50"
            initial={{ opacity: 0 }}
            animate={{ opacity: 1 }}
            transition={{ duration: 0.2 }}
          />
        </Dialog.Overlay>
        <div className="pointer-events-none fixed inset-0 z-[101] flex items-center justify-center">
          <Dialog.Content
            asChild
            aria-describedby={undefined}
            onInteractOutside={keepForToasts}
            onEscapeKeyDown={(e) => closeOnUnhandledEscape(e, onClose)}
          >
            <motion.div
              data-testid={testId}
              className="pointer-events-auto relative flex overflow-hidden rounded-xl border border-border bg-card text-card-foreground shadow-2xl outline-none"
              style={{ width, height, maxWidth: maxW, maxHeight: maxH }}
              initial={reduced ? false : { scale: 0.97, y: 8 }}
              animate={{ scale: 1, y: 0 }}
              transition={{ type: "spring", stiffness: 220, damping: 24 }}
            >
              <Dialog.Title className="sr-only">{title}</Dialog.Title>
              {children}
            </motion.div>
          </Dialog.Content>
        </div>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function ConfirmDialog({
  open,
  onOpenChange,
  title,
  text,
  confirm,
  onConfirm,
  destructive,
  busy,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  text: string;
  confirm: string;
  onConfirm: () => void;
  destructive?: boolean;
  busy?: boolean;
}) {
  return (
    <AlertDialog.Root open={open} onOpenChange={onOpenChange}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-[300] bg-black/40" />
        <AlertDialog.Content className="fixed top-1/2 left-1/2 z-[301] w-[420px] max-w-[92vw] -translate-x-1/2 -translate-y-1/2 rounded-xl border border-border bg-card p-5 text-card-foreground shadow-2xl">
          <AlertDialog.Title className="font-display text-[16px] font-semibold">{title}</AlertDialog.Title>
          <AlertDialog.Description className="mt-2 text-[13px] text-muted-foreground">{text}</AlertDialog.Description>
          <div className="mt-5 flex justify-end gap-2">
            <AlertDialog.Cancel asChild>
              <Button>Отмена</Button>
            </AlertDialog.Cancel>
            <AlertDialog.Action asChild>
              <Button variant={destructive ? "destructive" : "primary"} disabled={busy} onClick={onConfirm}>
                {confirm}
              </Button>
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}

const EASE = [0.22, 1, 0.36, 1] as const;

/// Children rise into place one after another (not when the system asks for reduced motion). They are
/// drawn fully opaque from the first frame: the motion follows the content, it never hides it.
export function Stagger({ children, className }: { children: ReactNode; className?: string }) {
  const reduced = useReducedMotion();
  return (
    <div className={className}>
      {Children.toArray(children).map((child, i) => (
        <motion.div
          key={i}
          initial={reduced ? false : { y: 6 }}
          animate={{ y: 0 }}
          transition={{ duration: 0.28, ease: EASE, delay: 0.02 + i * 0.04 }}
        >
          {child}
        </motion.div>
      ))}
    </div>
  );
}

export function SectionHeader({ title, onClose }: { title: string; onClose: () => void }) {
  return (
    <div className="mb-4 flex items-center justify-between">
      <h2 className="font-display text-[22px] font-semibold">{title}</h2>
      <IconButton icon="close" label="Закрыть" onClick={onClose} />
    </div>
  );
}

export function SettingsCard({
  title,
  description,
  children,
  className,
}: {
  title?: string;
  description?: string;
  children: ReactNode;
  className?: string;
}) {
  return (
    <section className="mb-4 rounded-xl border border-border bg-background p-4">
      {(title || description) && (
        <div className="mb-3">
          {title && <h3 className="text-[14px] font-semibold">{title}</h3>}
          {description && <p className="mt-0.5 text-[12px] text-muted-foreground">{description}</p>}
        </div>
      )}
      <div className={className}>{children}</div>
    </section>
  );
}

export function SettingRow({
  icon,
  title,
  description,
  control,
}: {
  icon: string;
  title: string;
  description: ReactNode;
  control: ReactNode;
}) {
  return (
    <div className="flex items-center gap-3 py-3 first:pt-0 last:pb-0">
      <div className="flex size-10 shrink-0 items-center justify-center rounded-lg bg-muted text-muted-foreground">
        <Icon name={icon} className="!text-[20px]" />
      </div>
      <div className="min-w-0 flex-1">
        <div className="text-[13px] font-semibold">{title}</div>
        <div className="text-[12px] text-muted-foreground">{description}</div>
      </div>
      <div className="shrink-0">{control}</div>
    </div>
  );
}

export function Skeleton({ className }: { className?: string }) {
  return <div className={cx("animate-pulse rounded-md bg-muted", className)} />;
}
