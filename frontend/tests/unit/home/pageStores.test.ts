// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";

const api = vi.hoisted(() => ({
  kestaApiRequest: vi.fn(),
  patchQuickSettings: vi.fn(async (p: unknown) => p),
}));
vi.mock("../../../src/shared", () => ({ backendApi: api, fileToBase64: async () => "" }));

function systemScheme(dark: boolean) {
  const listeners: ((e: { matches: boolean }) => void)[] = [];
  const mq = { matches: dark, addEventListener: (_: string, fn: (e: { matches: boolean }) => void) => listeners.push(fn) };
  window.matchMedia = vi.fn(() => mq) as unknown as typeof window.matchMedia;
  return (next: boolean) => {
    mq.matches = next;
    listeners.forEach((fn) => fn({ matches: next }));
  };
}

describe("theme", () => {
  beforeEach(() => {
    vi.resetModules();
    localStorage.clear();
    document.documentElement.className = "";
  });

  it("an unknown stored word is ignored; 'system' follows the system at once", async () => {
    localStorage.setItem("tulor.theme", "purple");
    const setSystem = systemScheme(false);
    const theme = await import("../../../src/home/theme");
    theme.initTheme();
    expect(theme.getThemeMode()).toBe("system");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    setSystem(true);
    expect(document.documentElement.classList.contains("dark")).toBe(true);
  });

  it("a fixed mode does not follow the system; applying the current mode writes nothing", async () => {
    localStorage.setItem("tulor.theme", "light");
    const setSystem = systemScheme(false);
    const theme = await import("../../../src/home/theme");
    theme.initTheme();
    setSystem(true);
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    const spy = vi.spyOn(Storage.prototype, "setItem");
    theme.applyThemeMode("light");
    expect(spy).not.toHaveBeenCalled();
    theme.applyThemeMode("dark");
    expect(localStorage.getItem("tulor.theme")).toBe("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    spy.mockRestore();
  });

  it("saving patches the shared quick settings", async () => {
    systemScheme(false);
    const theme = await import("../../../src/home/theme");
    theme.initTheme();
    await theme.saveThemeMode("dark");
    expect(api.patchQuickSettings).toHaveBeenCalledWith({ theme: "dark" });
  });
});

describe("web user and time zone", () => {
  beforeEach(() => {
    vi.resetModules();
    api.kestaApiRequest.mockReset();
  });

  it("an answer that arrives after sign-out is not stored", async () => {
    const account = await import("../../../src/home/account");
    let answer!: (v: unknown) => void;
    api.kestaApiRequest.mockReturnValue(new Promise((r) => (answer = r)));
    const pending = account.fetchWebUser();
    account.resetWebUser();
    answer({ name: "Анна" });
    await expect(pending).resolves.toEqual({ name: "Анна" });
    expect(account.getWebUser()).toBeNull();
  });

  it.each([
    ["Asia/Omsk", "Asia/Omsk"],
    ["Not/AZone", null],
    [null, null],
  ])("time zone %s → %s", async (tz, expected) => {
    const account = await import("../../../src/home/account");
    api.kestaApiRequest.mockResolvedValue({ timezone: tz });
    await account.loadUserTimeZone();
    expect(account.getUserTimeZone()).toBe(expected);
    expect(api.kestaApiRequest).toHaveBeenCalledWith("GET", "/api/v1/users/me");
  });
});
