// What the account menu and its dialogs need from the home root: the signed-in user, sign-out, the
// theme store and the web user's record. The root passes its own; the defaults below talk to the
// back end directly so the dialogs also work on their own.
import { createContext, useContext } from "react";
import { backendApi, fileToBase64, type ThemeMode } from "../../shared";
import { SITE_ORIGIN } from "./util";

export interface SignedInUser {
  name?: string | null;
  email?: string | null;
  picture?: string | null;
}

export interface WebUser {
  name?: string | null;
  email?: string | null;
  email_verified?: boolean;
  has_password?: boolean;
  phone?: string | null;
  timezone?: string | null;
  avatar_url?: string | null;
  [key: string]: unknown;
}

export interface WebUserPatch {
  name?: string;
  phone?: string;
  timezone?: string;
  email?: string;
  current_password?: string;
}

export interface ThemeApi {
  get(): ThemeMode;
  subscribe(fn: () => void): () => void;
  save(mode: ThemeMode): Promise<void>;
}

export interface AccountApi {
  fetchWebUser(): Promise<WebUser>;
  updateWebUser(patch: WebUserPatch): Promise<WebUser>;
  sendVerificationEmail(email: string): Promise<unknown>;
  uploadAvatar(file: File): Promise<WebUser>;
  deleteAvatar(): Promise<WebUser>;
  setUserTimeZone(zone: string | null): void;
  avatarUrl(user: { avatar_url?: unknown; picture?: unknown } | null | undefined): string | null;
}

export interface SettingsEnv {
  user: SignedInUser | null;
  webUser: WebUser | null;
  logout(): void | Promise<void>;
  theme: ThemeApi;
  account: AccountApi;
}

export const TIME_ZONES: { value: string; label: string }[] = [
  { value: "Europe/Kaliningrad", label: "Калининград (UTC+2)" },
  { value: "Europe/Moscow", label: "Москва (UTC+3)" },
  { value: "Europe/Samara", label: "Самара (UTC+4)" },
  { value: "Asia/Yekaterinburg", label: "Екатеринбург (UTC+5)" },
  { value: "Asia/Omsk", label: "Омск (UTC+6)" },
  { value: "Asia/Novosibirsk", label: "Новосибирск (UTC+7)" },
  { value: "Asia/Irkutsk", label: "Иркутск (UTC+8)" },
  { value: "Asia/Yakutsk", label: "Якутск (UTC+9)" },
  { value: "Asia/Vladivostok", label: "Владивосток (UTC+10)" },
  { value: "Asia/Magadan", label: "Магадан (UTC+11)" },
  { value: "Asia/Kamchatka", label: "Камчатка (UTC+12)" },
];

const ME = "/api/v1/users/me";

/// Photos only over https from the web platform's own host; anything else shows the initials.
export function siteAvatarUrl(user: { avatar_url?: unknown; picture?: unknown } | null | undefined): string | null {
  const raw = user?.avatar_url ?? user?.picture;
  if (typeof raw !== "string" || !raw.trim()) return null;
  try {
    const site = new URL(SITE_ORIGIN);
    const url = /^[a-z][a-z0-9+.-]*:/i.test(raw) ? new URL(raw) : new URL(raw, site.origin + "/");
    if (url.protocol !== "https:" || url.host !== site.host || url.username || url.password) return null;
    return url.href;
  } catch {
    return null;
  }
}

export const defaultAccountApi: AccountApi = {
  fetchWebUser: () => backendApi.kestaApiRequest<WebUser>("GET", ME),
  updateWebUser: (patch) => backendApi.kestaApiRequest<WebUser>("PUT", ME, patch),
  sendVerificationEmail: (email) => backendApi.kestaApiRequest("POST", "/api/v1/auth/send-verification", { email }),
  uploadAvatar: async (file) => (await backendApi.kestaUploadAvatar(file.name, file.type, await fileToBase64(file))) as WebUser,
  deleteAvatar: async () => (await backendApi.kestaDeleteAvatar()) as WebUser,
  setUserTimeZone: () => undefined,
  avatarUrl: siteAvatarUrl,
};

export const SettingsEnvContext = createContext<SettingsEnv | null>(null);

export function useSettingsEnv(): SettingsEnv {
  const env = useContext(SettingsEnvContext);
  if (!env) throw new Error("SettingsEnvContext missing");
  return env;
}
