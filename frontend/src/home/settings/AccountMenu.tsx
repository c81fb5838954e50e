// The account button of the home window's headers: the user's photo, and a menu with the profiles
// dialog, the settings and sign-out. It also opens the settings on a request from anywhere in the
// page (the application menu, the overlay's "Все настройки") and on Ctrl+Comma.
import * as Menu from "@radix-ui/react-dropdown-menu";
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { backendApi } from "../../shared";
import { ProfilesDialog } from "../profiles/ProfilesDialog";
import { prefetchProfilesWhenIdle } from "../profiles/knownProfiles";
import { defaultAccountApi, SettingsEnvContext, type AccountApi, type SettingsEnv, type SignedInUser, type ThemeApi, type WebUser } from "./env";
import { requestOpenSettings, useOpenSettingsRequests } from "./openSettings";
import { SettingsDialog } from "./SettingsDialog";
import { ConfirmDialog, Icon } from "./dialogUi";
import { detectMac, isSettingsShortcut } from "./util";

const IS_MAC = detectMac();

export interface AccountMenuProps {
  user: SignedInUser | null;
  webUser?: WebUser | null;
  logout: () => void | Promise<void>;
  theme: ThemeApi;
  account?: Partial<AccountApi>;
}

const itemClass =
  "flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-[13px] outline-none data-[highlighted]:bg-muted";

export function AccountMenu({ user, webUser = null, logout, theme, account }: AccountMenuProps) {
  const env: SettingsEnv = { user, webUser, logout, theme, account: { ...defaultAccountApi, ...account } };
  const [profilesOpen, setProfilesOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [signOutOpen, setSignOutOpen] = useState(false);
  const returnToMeeting = useRef(false);

  const avatar = (webUser && env.account.avatarUrl(webUser)) || env.account.avatarUrl({ picture: user?.picture }) || null;
  const displayName = webUser?.name || user?.name || "Пользователь";

  // The profiles dialog opens with the list at once: fetch it while nothing else happens.
  const signedIn = user != null;
  const owner = user?.email ?? "";
  useEffect(() => (signedIn ? prefetchProfilesWhenIdle(owner) : undefined), [signedIn, owner]);

  useOpenSettingsRequests((req) => {
    returnToMeeting.current = req.returnToMeeting === true;
    setSettingsOpen(true);
  });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isSettingsShortcut(e, IS_MAC)) return;
      e.preventDefault();
      requestOpenSettings();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  function closeSettings() {
    setSettingsOpen(false);
    const back = returnToMeeting.current;
    returnToMeeting.current = false;
    if (back)
      backendApi.returnToActiveMeeting().catch((e) => {
        console.error("[home] return to active meeting failed:", e);
        toast.error("Не удалось вернуться к активной встрече");
      });
  }

  // Menu entries act at once, in the same event as the press: the dialog they open is in the document
  // (and drawn) while the menu goes away, not a task or more later once the menu has closed. The
  // dialog takes focus as it mounts; the menu's own focus return to its button, which comes after it
  // has gone, is then skipped, so it never pulls focus out of the dialog (Escape would then miss it).
  // The dialog would hand focus back to the menu entry it was opened from, which no longer exists:
  // once it closes, focus goes to the account button instead, where the user left off.
  const trigger = useRef<HTMLButtonElement>(null);
  const openedFromMenu = useRef(false);
  const focusTriggerAfter = useRef(false);
  const now = (fn: () => void) => () => {
    openedFromMenu.current = true;
    focusTriggerAfter.current = true;
    fn();
  };
  const dialogOpen = profilesOpen || settingsOpen || signOutOpen;
  useEffect(() => {
    if (dialogOpen || !focusTriggerAfter.current) return;
    focusTriggerAfter.current = false;
    trigger.current?.focus();
  }, [dialogOpen]);

  return (
    <SettingsEnvContext.Provider value={env}>
      <Menu.Root>
        <Menu.Trigger asChild>
          <button
            ref={trigger}
            type="button"
            aria-label={user ? `Меню профиля, ${displayName}` : "Меню профиля"}
            data-testid="account-menu-button"
            className="inline-flex size-8 items-center justify-center overflow-hidden rounded-full bg-muted text-muted-foreground outline-none focus-visible:ring-2 focus-visible:ring-ring"
          >
            {avatar ? <img src={avatar} alt="" className="size-8 object-cover" /> : <Icon name="person" className="!text-[18px]" />}
          </button>
        </Menu.Trigger>
        <Menu.Portal>
          <Menu.Content
            onCloseAutoFocus={(e) => {
              if (!openedFromMenu.current) return;
              openedFromMenu.current = false;
              e.preventDefault();
            }}
            align="end"
            sideOffset={4}
            data-testid="account-menu"
            className="z-50 min-w-56 rounded-lg border border-border bg-popover p-1 text-popover-foreground shadow-lg"
          >
            <div className="flex items-center gap-2.5 px-2 py-2">
              <span className="inline-flex size-8 shrink-0 items-center justify-center overflow-hidden rounded-full bg-muted text-muted-foreground">
                {avatar ? <img src={avatar} alt="" className="size-8 object-cover" /> : <Icon name="person" className="!text-[18px]" />}
              </span>
              <div className="min-w-0">
                <div className="truncate text-[13px] font-semibold">{displayName}</div>
                <div className="truncate text-[12px] text-muted-foreground">{user?.email ?? ""}</div>
              </div>
            </div>
            <Menu.Separator className="my-1 h-px bg-border" />
            <Menu.Item className={itemClass} data-testid="menu-profiles" onSelect={now(() => setProfilesOpen(true))}>
              <Icon name="stacks" className="!text-[18px]" />
              Профили
            </Menu.Item>
            <Menu.Item
              className={itemClass}
              data-testid="menu-settings"
              onSelect={now(() => {
                returnToMeeting.current = false;
                setSettingsOpen(true);
              })}
            >
              <Icon name="settings" className="!text-[18px]" />
              Настройки
            </Menu.Item>
            <Menu.Separator className="my-1 h-px bg-border" />
            <Menu.Item className={itemClass} data-testid="menu-sign-out" onSelect={now(() => setSignOutOpen(true))}>
              <Icon name="logout" className="!text-[18px]" />
              Выйти
            </Menu.Item>
          </Menu.Content>
        </Menu.Portal>
      </Menu.Root>
      {profilesOpen && <ProfilesDialog onClose={() => setProfilesOpen(false)} />}
      {settingsOpen && <SettingsDialog onClose={closeSettings} />}
      <ConfirmDialog
        open={signOutOpen}
        onOpenChange={setSignOutOpen}
        title="Выйти из аккаунта?"
        text="Текущая сессия завершится. Чтобы вернуться, нужно будет войти заново."
        confirm="Выйти"
        onConfirm={() => void logout()}
      />
    </SettingsEnvContext.Provider>
  );
}
