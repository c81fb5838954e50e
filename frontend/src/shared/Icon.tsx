// The icon glyph (Material Symbols Rounded, by name) and the turning progress spinner both pages draw.

export function Icon({ name, className, filled }: { name: string; className?: string; filled?: boolean }) {
  const cls = ["tul-icon", filled && "tul-icon-filled", className].filter(Boolean).join(" ");
  return (
    <span aria-hidden="true" className={cls}>
      {name}
    </span>
  );
}

export function Spinner({ className, label = "Загрузка" }: { className?: string; label?: string }) {
  return (
    <span role="status" aria-label={label} className={["inline-flex", className].filter(Boolean).join(" ")}>
      <Icon name="progress_activity" className="animate-spin !text-[16px]" />
    </span>
  );
}
