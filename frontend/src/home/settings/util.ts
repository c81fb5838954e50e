// Small helpers of the settings and profiles dialogs: failure texts, initials, phone shaping,
// outside links and the settings shortcut.
import { toast } from "sonner";
import { backendApi, shellOpen } from "../../shared";

// The home window's failure texts and initials, shared with these dialogs.
import { errorText, initials } from "../text";

export { errorText, initials };

/// A failure text with a secret the user typed masked out, so an echoing server never puts it on screen.
export function withoutSecret(text: string, secret: string | undefined | null): string {
  return secret ? text.split(secret).join("•••") : text;
}

export function formatRuPhone(text: string): string {
  let d = text.replace(/\D/g, "");
  if (!d) return "";
  if (d[0] === "8") d = "7" + d.slice(1);
  else if (d[0] !== "7") d = "7" + d;
  d = d.slice(0, 11);
  const n = d.slice(1);
  let out = "+7";
  if (n.length > 0) out += " (" + n.slice(0, 3);
  if (n.length > 3) out += ") " + n.slice(3, 6);
  if (n.length > 6) out += "-" + n.slice(6, 8);
  if (n.length > 8) out += "-" + n.slice(8, 10);
  return out;
}

/// Where the caret goes after shaping: right after the same number of digits as before it.
export function caretAfterDigits(shaped: string, digitsBefore: number): number {
  if (digitsBefore <= 0) return 0;
  let seen = 0;
  for (let i = 0; i < shaped.length; i++) {
    if (/\d/.test(shaped[i]) && ++seen === digitsBefore) return i + 1;
  }
  return shaped.length;
}

export const SITE_ORIGIN: string = (
  (import.meta as { env?: Record<string, string | undefined> }).env?.VITE_TULOR_SITE_URL ?? "https://tulorvane.ru"
).replace(/\/+$/, "");

export const FIXED_LINKS = {
  passwordReset: SITE_ORIGIN + "/forgot-password",
  releaseNotes: "https://github.com/tulorvane/tulor-assistant/releases",
  support: "mailto:support@tulorvane.ru",
  terms: SITE_ORIGIN + "/terms",
  privacy: SITE_ORIGIN + "/privacy",
} as const;

/// Opens an outside address, then minimizes the home window so the browser or mail program is in front.
export async function openExternal(url: string): Promise<void> {
  await shellOpen(url);
  await backendApi.minimizeHome().catch((e) => console.warn("[home] home_minimize failed:", e));
}

export async function openLink(url: string): Promise<void> {
  try {
    await openExternal(url);
  } catch (e) {
    toast.error("Не удалось открыть ссылку: " + errorText(e));
  }
}

interface NavigatorPlatform {
  platform?: string;
  userAgentData?: { platform?: string };
  userAgent?: string;
}

export function detectMac(nav: NavigatorPlatform | undefined = typeof navigator !== "undefined" ? navigator : undefined): boolean {
  const p = nav?.platform || nav?.userAgentData?.platform;
  if (p) return /mac/i.test(p);
  return /Macintosh|Mac OS X/.test(nav?.userAgent ?? "");
}

export function isSettingsShortcut(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey">, isMac: boolean): boolean {
  if (e.key !== ",") return false;
  return isMac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
}

export function cx(...parts: (string | false | null | undefined)[]): string {
  return parts.filter(Boolean).join(" ");
}

/// Edits of a shared settings record that are still being written, over the last record the
/// application confirmed. What is shown is that record with the edits in flight laid over it in
/// order, so a failed edit falls back to the confirmed value without undoing a later edit.
export class PendingEdits<T extends object> {
  private next = 0;
  private inFlight: { id: number; fields: Partial<T> }[] = [];

  constructor(private confirmed: T) {}

  /// Starts an edit; its id settles it.
  begin(fields: Partial<T>): number {
    const id = ++this.next;
    this.inFlight.push({ id, fields });
    return id;
  }

  /// The edit was written: `record` is the whole record the application answered.
  succeeded(id: number, record: T): void {
    this.confirmed = record;
    this.drop(id);
  }

  failed(id: number): void {
    this.drop(id);
  }

  /// A record read or announced by the application.
  confirm(record: T): void {
    this.confirmed = record;
  }

  shown(): T {
    return this.inFlight.reduce<T>((acc, e) => ({ ...acc, ...e.fields }), { ...this.confirmed });
  }

  private drop(id: number): void {
    this.inFlight = this.inFlight.filter((e) => e.id !== id);
  }
}
