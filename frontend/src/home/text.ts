// Texts the home window derives from values: failures, names, durations.

const PROXY_FAILURE = /^HTTP \d+:\s*(\{[\s\S]*\})\s*$/;

function nonEmpty(v: unknown): v is string {
  return typeof v === "string" && v.length > 0;
}

/// One line for the user from any failure. The back end's JSON proxies fail with
/// "HTTP {status}: {json}"; such a body is unpacked to its `detail` message when it has one.
export function errorText(e: unknown, fallback = "Произошла ошибка"): string {
  if (e instanceof Error) return e.message || fallback;
  if (typeof e === "string") {
    const m = PROXY_FAILURE.exec(e);
    if (!m) return e;
    let body: unknown;
    try {
      body = JSON.parse(m[1]);
    } catch {
      return e;
    }
    if (!body || typeof body !== "object" || Array.isArray(body)) return e;
    const o = body as Record<string, unknown>;
    const detail = o.detail;
    const candidates: unknown[] = [];
    if (detail && typeof detail === "object" && !Array.isArray(detail))
      candidates.push((detail as Record<string, unknown>).message);
    if (typeof detail === "string") candidates.push(detail);
    candidates.push(o.message);
    // The first value present and not empty decides; only a text is shown.
    const first = candidates.find((c) => c !== undefined && c !== null && c !== "");
    return nonEmpty(first) ? first : e;
  }
  if (e && typeof e === "object" && "message" in e && nonEmpty((e as { message: unknown }).message))
    return (e as { message: string }).message;
  return fallback;
}

export function initials(name: string | null | undefined): string {
  if (!name) return "?";
  const letters = name
    .split(" ")
    .filter((p) => p.length > 0)
    .map((p) => Array.from(p)[0])
    .join("")
    .toUpperCase();
  return Array.from(letters).slice(0, 2).join("") || "?";
}

const two = (n: number) => String(n).padStart(2, "0");

export function formatDuration(seconds: unknown): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds <= 0) return "00:00";
  const total = Math.round(seconds);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

/// Whether a failure means the sign-in is no longer valid (the user is then signed out).
export function isAuthFailure(text: string): boolean {
  const t = text.toLowerCase();
  return ["http 401", "http 403", "refresh failed", "refresh endpoint", "invalid_grant", "session expired", "not authenticated"].some(
    (k) => t.includes(k),
  );
}

export const LOGIN_TIMEOUT = "__LOGIN_TIMEOUT__";
export const LOGIN_ABORTED = "__LOGIN_ABORTED__";

const SIGN_IN_RULES: [string[], string][] = [
  [["cancel", "отмен", "closed", "aborted"], "Вход отменён. Нажмите «Войти», чтобы попробовать снова."],
  [["network", "fetch", "offline", "dns"], "Проблема с сетью. Проверьте интернет и попробуйте снова."],
  [
    ["port", "address in use", "eaddrinuse"],
    "Не удалось запустить локальный сервер входа. Закройте другие приложения и попробуйте снова.",
  ],
  [
    ["keychain", "credential", "хранилищ", "сохранить вход", "чтение сессии"],
    "Не удалось сохранить вход в хранилище ключей. Перезапустите приложение; если повторится — обратитесь в поддержку.",
  ],
  [["keycloak", "oauth", "token", "401", "403"], "Сервер входа отклонил запрос. Попробуйте снова или обратитесь в поддержку."],
];

/// Addresses and file paths never reach the screen: they may carry codes, states or user names.
export function scrubForDisplay(text: string): string {
  return text.replace(/https?:\/\/\S+/g, "[url]").replace(/\/[^\s"'`]*/g, "[path]").slice(0, 120);
}

export function signInErrorText(text: string): string {
  if (text === LOGIN_TIMEOUT) return "Не удалось войти за 90 секунд. Закройте вкладку браузера и попробуйте снова.";
  if (text.includes("Cannot read properties of undefined") && text.includes("invoke"))
    return "Сервис входа недоступен. Перезапустите приложение или обратитесь в поддержку.";
  const lower = text.toLowerCase();
  for (const [keys, message] of SIGN_IN_RULES) if (keys.some((k) => lower.includes(k))) return message;
  return "Не удалось войти: " + scrubForDisplay(text);
}
