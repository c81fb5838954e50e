// A page that mounts the account menu the way the home window's title bar does, for the browser
// journeys. The theme store here keeps the mode in local storage and follows the system setting.
import { Toaster } from "sonner";
import { backendApi, createListeners, useStore, type ThemeMode } from "../../../src/shared";
import { startPage } from "../../../src/shared/page";
import { AccountMenu } from "../../../src/home/settings/AccountMenu";
import type { ThemeApi } from "../../../src/home/settings/env";
import { followOpenSettingsEvent } from "../../../src/home/settings/openSettings";
import "./harness.css";

const KEY = "tulor.theme";
const media = window.matchMedia("(prefers-color-scheme: dark)");
let mode: ThemeMode = (localStorage.getItem(KEY) as ThemeMode) || "system";
const changes = createListeners();
function apply() {
  document.documentElement.classList.toggle("dark", mode === "dark" || (mode === "system" && media.matches));
  changes.notify();
}
media.addEventListener("change", apply);
apply();
const theme: ThemeApi = {
  get: () => mode,
  subscribe: changes.subscribe,
  async save(next) {
    mode = next;
    localStorage.setItem(KEY, next);
    apply();
    await backendApi.patchQuickSettings({ theme: next });
  },
};

const signedIn = !new URLSearchParams(location.search).has("anon");
void followOpenSettingsEvent(backendApi.onOpenSettings, () => signedIn);

function Root() {
  const t = useStore(theme);
  return (
    <div className="flex h-screen flex-col bg-background text-foreground">
      <header className="flex h-11 items-center justify-between border-b border-border px-4" data-theme-mode={t}>
        <span className="font-display text-[14px] font-semibold">Тулор Ассистент</span>
        <AccountMenu
          user={{ name: "Анна Петрова", email: "anna@example.ru", picture: null }}
          logout={() => {
            (window as unknown as { __loggedOut: boolean }).__loggedOut = true;
          }}
          theme={theme}
        />
      </header>
      <Toaster position="bottom-right" duration={2600} />
    </div>
  );
}

startPage(<Root />);
