// The overlay's six stored preferences: their first values from an older page's local storage,
// the stored record, and the patch that brings the stored record up to date.

export const EXAMPLE_USER_MODE = [
  "Я менеджер по продажам пластиковых окон в Москве.",
  'Стиль: на "вы", по делу. Говорю "монтаж", не "установка".',
  "Цены не называю без прогрева — сначала размеры, конфигурация, этаж, дом.",
  "Конкуренты в регионе: Lux, Rehau-региональные дилеры.",
  "Цель: записать на замер.",
].join("\n");

export interface Prefs {
  smart: boolean;
  screenshots: boolean;
  alwaysOnTop: boolean;
  micName: string;
  loopbackName: string;
  userMode: string;
}

export interface QuickSettingsRecord {
  smart?: boolean;
  screenshots_master?: boolean;
  overlay_always_on_top?: boolean;
  mic_name?: string;
  loopback_name?: string;
  user_mode?: string;
  [key: string]: unknown;
}

const userModeOf = (s: unknown) => (typeof s === "string" && s !== EXAMPLE_USER_MODE ? s : "");

export interface KeyReader {
  getItem(key: string): string | null;
}

function read(storage: KeyReader | undefined, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/// Values before the stored record is read: an older page's keys (read, never written).
export function initialPrefs(storage: KeyReader | undefined): Prefs {
  return {
    smart: read(storage, "tulor-assistant.quick.smart") === "1",
    screenshots: read(storage, "tulor-assistant.quick.screenshots") === "1",
    alwaysOnTop: false,
    micName: read(storage, "tulor-assistant.audio.mic_name") ?? "",
    loopbackName: read(storage, "tulor-assistant.audio.loopback_name") ?? "",
    userMode: userModeOf(read(storage, "tulor-assistant.user_mode")),
  };
}

export function prefsFromRecord(r: QuickSettingsRecord): Prefs {
  return {
    smart: r.smart === true,
    screenshots: r.screenshots_master !== false,
    alwaysOnTop: r.overlay_always_on_top === true,
    micName: typeof r.mic_name === "string" ? r.mic_name : "",
    loopbackName: typeof r.loopback_name === "string" ? r.loopback_name : "",
    userMode: userModeOf(r.user_mode),
  };
}

const FIELDS: [keyof Prefs, keyof QuickSettingsRecord][] = [
  ["smart", "smart"],
  ["alwaysOnTop", "overlay_always_on_top"],
  ["screenshots", "screenshots_master"],
  ["micName", "mic_name"],
  ["loopbackName", "loopback_name"],
  ["userMode", "user_mode"],
];

/// All six fields, as the one migration writes them.
export function fullPatch(p: Prefs): QuickSettingsRecord {
  return Object.fromEntries(FIELDS.map(([k, f]) => [f, p[k]]));
}

/// Only the fields that differ from the baseline.
export function diffPatch(baseline: Prefs, current: Prefs): QuickSettingsRecord {
  return Object.fromEntries(FIELDS.filter(([k]) => baseline[k] !== current[k]).map(([k, f]) => [f, current[k]]));
}

/// The fields a change from another window brings; the instruction text is edited only here.
export const ALL_FIELDS: readonly (keyof Prefs)[] = FIELDS.map(([k]) => k);
export const OTHER_WINDOW_FIELDS: readonly (keyof Prefs)[] = ALL_FIELDS.filter((k) => k !== "userMode");

/// Pauses before reading the stored record again after a failed read; the last one repeats.
export const READ_RETRY_MS = [1000, 2000, 5000, 10_000, 30_000] as const;
export const readRetryDelay = (failures: number) => READ_RETRY_MS[Math.min(Math.max(failures, 1), READ_RETRY_MS.length) - 1];

/// What the overlay holds against the stored record: the values shown, the values last written
/// or read, and the patches still on their way.
export interface SaveState {
  current: Prefs;
  baseline: Prefs;
  inFlight: readonly QuickSettingsRecord[];
}

/// Fields the user changed that are not yet known to be stored: waiting for the pause or being written.
export function localKeys(s: SaveState): Set<keyof Prefs> {
  const keys = new Set<keyof Prefs>(FIELDS.filter(([k]) => s.baseline[k] !== s.current[k]).map(([k]) => k));
  for (const p of s.inFlight) for (const [k, f] of FIELDS) if (f in p) keys.add(k);
  return keys;
}

/// Takes a stored record (read, or announced by another window) without losing the user's own
/// unsaved changes: those fields keep their local values and stay in the next patch.
/// `askedWith` is the baseline when a read was asked: fields written or taken over since are newer
/// than its answer.
export function mergeStored(
  s: SaveState,
  stored: Prefs,
  take: readonly (keyof Prefs)[],
  askedWith?: Prefs,
): { current: Prefs; baseline: Prefs } {
  const mine = localKeys(s);
  if (askedWith) for (const k of ALL_FIELDS) if (askedWith[k] !== s.baseline[k]) mine.add(k);
  const current = { ...s.current };
  const baseline = { ...s.baseline };
  for (const k of take) {
    if (mine.has(k)) continue;
    (current as Record<keyof Prefs, unknown>)[k] = stored[k];
    (baseline as Record<keyof Prefs, unknown>)[k] = stored[k];
  }
  return { current, baseline };
}
