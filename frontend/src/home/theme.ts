// The colour theme of the home window: "light", "dark" or "system". The durable value lives in the
// quick settings shared with the overlay; "tulor.theme" only lets the first paint use the right one.

import { backendApi, type ThemeMode } from "../shared";
import { createListeners } from "../shared/store";

export const THEME_KEY = "tulor.theme";
const MODES: ThemeMode[] = ["light", "dark", "system"];

let mode: ThemeMode = "system";
let media: MediaQueryList | null = null;
const changes = createListeners();

function systemDark(): boolean {
  return media?.matches ?? false;
}

export function getThemeMode(): ThemeMode {
  return mode;
}

export function getResolvedTheme(): "light" | "dark" {
  return mode === "dark" || (mode === "system" && systemDark()) ? "dark" : "light";
}

function apply() {
  if (typeof document !== "undefined") document.documentElement.classList.toggle("dark", getResolvedTheme() === "dark");
  changes.notify();
}

function store(next: ThemeMode) {
  mode = next;
  try {
    localStorage.setItem(THEME_KEY, next);
  } catch {
    // the first paint may then use the default theme
  }
}

export function initTheme(): void {
  try {
    const saved = localStorage.getItem(THEME_KEY);
    if (saved && (MODES as string[]).includes(saved)) mode = saved as ThemeMode;
  } catch {
    // no storage: "system"
  }
  if (typeof window !== "undefined" && window.matchMedia && !media) {
    media = window.matchMedia("(prefers-color-scheme: dark)");
    media.addEventListener("change", () => mode === "system" && apply());
  }
  apply();
}

export function applyThemeMode(next: unknown): void {
  if (!(MODES as unknown[]).includes(next) || next === mode) return;
  store(next as ThemeMode);
  apply();
}

export async function saveThemeMode(next: ThemeMode): Promise<void> {
  store(next);
  apply();
  await backendApi.patchQuickSettings({ theme: next });
}

export const subscribeTheme = changes.subscribe;
