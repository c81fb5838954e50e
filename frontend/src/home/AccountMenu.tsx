// The account button at the right of the title bar: the user's photo or initials, and a menu with
// the theme and sign-out. (The full settings dialog hangs off this menu.)

import * as Menu from "@radix-ui/react-dropdown-menu";
import { useState, useSyncExternalStore } from "react";
import { toast } from "sonner";
import type { ThemeMode } from "../shared";
import { useWebUser } from "./account";
import { useAuth } from "./auth";
import { avatarUrl } from "./links";
import { errorText, initials } from "./text";
import { getThemeMode, saveThemeMode, subscribeTheme } from "./theme";
import { Icon } from "./ui";

const THEMES: [ThemeMode, string][] = [
  ["light", "Светлая"],
  ["dark", "Тёмная"],
  ["system", "Как в системе"],
];

const itemClass =
  "flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-[13px] outline-none data-[highlighted]:bg-muted";

export function Avatar({ size = 28 }: { size?: number }) {
  const { user } = useAuth();
  const web = useWebUser();
  const name = web?.name || user?.name || user?.email || "";
  const src = avatarUrl(web) ?? avatarUrl(user);
  const [broken, setBroken] = useState<string | null>(null);
  if (src && broken !== src)
    return <img src={src} alt="" onError={() => setBroken(src)} className="rounded-full object-cover" style={{ width: size, height: size }} />;
  return (
    <span
      className="inline-flex items-center justify-center rounded-full bg-muted text-[11px] font-semibold text-muted-foreground"
      style={{ width: size, height: size }}
    >
      {initials(name)}
    </span>
  );
}

export function AccountMenu() {
  const { user, logout } = useAuth();
  const mode = useSyncExternalStore(subscribeTheme, getThemeMode);
  return (
    <Menu.Root>
      <Menu.Trigger asChild>
        <button type="button" aria-label="Аккаунт" data-testid="account-menu" className="tul-focus rounded-full">
          <Avatar />
        </button>
      </Menu.Trigger>
      <Menu.Portal>
        <Menu.Content
          align="end"
          sideOffset={6}
          className="z-50 min-w-[220px] rounded-lg border border-border bg-popover p-1 text-popover-foreground shadow-lg"
        >
          <div className="px-2 py-1.5">
            <div className="truncate text-[13px] font-semibold">{user?.name || "Без имени"}</div>
            {user?.email && <div className="truncate text-[12px] text-muted-foreground">{user.email}</div>}
          </div>
          <Menu.Separator className="my-1 h-px bg-border" />
          <Menu.Label className="px-2 py-1 text-[11px] text-muted-foreground">Тема</Menu.Label>
          <Menu.RadioGroup
            value={mode}
            onValueChange={(v) => saveThemeMode(v as ThemeMode).catch((e) => toast.error("Не удалось сохранить тему: " + errorText(e)))}
          >
            {THEMES.map(([value, label]) => (
              <Menu.RadioItem key={value} value={value} className={itemClass}>
                <Icon name={value === mode ? "radio_button_checked" : "radio_button_unchecked"} className="!text-[16px]" />
                {label}
              </Menu.RadioItem>
            ))}
          </Menu.RadioGroup>
          <Menu.Separator className="my-1 h-px bg-border" />
          <Menu.Item className={itemClass} data-testid="sign-out" onSelect={() => void logout()}>
            <Icon name="logout" className="!text-[16px]" />
            Выйти
          </Menu.Item>
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}
