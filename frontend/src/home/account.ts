// The user's record on the web platform and the user's time zone. Both are dropped on sign-out;
// an answer that arrives after a sign-out is not stored (generation check).

import { useEffect, useSyncExternalStore } from "react";
import { backendApi, fileToBase64 } from "../shared";
import type { WebUser, WebUserPatch } from "./settings/env";
import { isValidTimeZone } from "./time";

export type { WebUser };

const ME = "/api/v1/users/me";

let webUser: WebUser | null = null;
let generation = 0;
const userListeners = new Set<() => void>();
const notifyUser = () => userListeners.forEach((fn) => fn());

async function storeIfCurrent(request: Promise<unknown>): Promise<WebUser> {
  const gen = generation;
  const answer = (await request) as WebUser;
  if (gen === generation) {
    webUser = answer ?? null;
    notifyUser();
  }
  return answer;
}

export const fetchWebUser = () => storeIfCurrent(backendApi.kestaApiRequest("GET", ME));
export const updateWebUser = (patch: WebUserPatch) =>
  storeIfCurrent(backendApi.kestaApiRequest("PUT", ME, patch));
export const sendVerificationEmail = (email: string) =>
  backendApi.kestaApiRequest("POST", "/api/v1/auth/send-verification", { email });
export async function uploadAvatar(file: File): Promise<WebUser> {
  const data = await fileToBase64(file);
  return storeIfCurrent(backendApi.kestaUploadAvatar(file.name, file.type, data));
}
export const deleteAvatar = () => storeIfCurrent(backendApi.kestaDeleteAvatar());

export function resetWebUser(): void {
  generation++;
  webUser = null;
  notifyUser();
}

export function getWebUser(): WebUser | null {
  return webUser;
}

function subscribeUser(fn: () => void) {
  userListeners.add(fn);
  return () => void userListeners.delete(fn);
}

export function useWebUser(): WebUser | null {
  return useSyncExternalStore(subscribeUser, getWebUser);
}

// ---- time zone

let zone: string | null = null;
let zoneLoaded = false;
const zoneListeners = new Set<() => void>();
const notifyZone = () => zoneListeners.forEach((fn) => fn());

export async function loadUserTimeZone(): Promise<void> {
  if (zoneLoaded) return;
  zoneLoaded = true;
  const gen = generation;
  try {
    const user = await fetchWebUser();
    if (gen === generation && isValidTimeZone(user?.timezone)) {
      zone = user.timezone as string;
      notifyZone();
    }
  } catch {
    // the computer's zone stays in use
  }
}

export function setUserTimeZone(next: string | null): void {
  zone = isValidTimeZone(next) ? next : null;
  zoneLoaded = true;
  notifyZone();
}

export function resetUserTimeZone(): void {
  zone = null;
  zoneLoaded = false;
  notifyZone();
}

export function getUserTimeZone(): string | null {
  return zone;
}

function subscribeZone(fn: () => void) {
  zoneListeners.add(fn);
  return () => void zoneListeners.delete(fn);
}

export function useUserTimeZone(): string | null {
  useEffect(() => void loadUserTimeZone(), []);
  return useSyncExternalStore(subscribeZone, getUserTimeZone);
}
