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
