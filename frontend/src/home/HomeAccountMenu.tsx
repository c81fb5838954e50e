// The account menu of the home window's title bars: settings/AccountMenu fed with this window's
// signed-in user, theme and account stores.

import { AccountMenu as Menu } from "./settings/AccountMenu";
import type { AccountApi, ThemeApi } from "./settings/env";
import { deleteAvatar, fetchWebUser, sendVerificationEmail, setUserTimeZone, updateWebUser, uploadAvatar, useWebUser } from "./account";
import { useAuth } from "./auth";
import { getThemeMode, saveThemeMode, subscribeTheme } from "./theme";

const theme: ThemeApi = { get: getThemeMode, subscribe: subscribeTheme, save: saveThemeMode };
const account: Partial<AccountApi> = { fetchWebUser, updateWebUser, sendVerificationEmail, uploadAvatar, deleteAvatar, setUserTimeZone };

export function HomeAccountMenu() {
  const { user, logout } = useAuth();
  const webUser = useWebUser();
  return <Menu user={user} webUser={webUser} logout={logout} theme={theme} account={account} />;
}
