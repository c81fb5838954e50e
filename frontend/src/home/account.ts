// The user's record on the web platform and the user's time zone. Both are dropped on sign-out;
// an answer that arrives after a sign-out is not stored (generation check).

import { useEffect } from "react";
import { backendApi, fileToBase64 } from "../shared";
import { createStore, useStore } from "../shared/store";
import type { WebUser, WebUserPatch } from "./settings/env";
import { isValidTimeZone } from "./time";

export type { WebUser };

const ME = "/api/v1/users/me";

const webUser = createStore<WebUser | null>(null);
let generation = 0;

async function storeIfCurrent(request: Promise<unknown>): Promise<WebUser> {
  const gen = generation;
  const answer = (await request) as WebUser;
  if (gen === generation) webUser.set(answer ?? null);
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
  webUser.set(null);
}

export const getWebUser = webUser.get;

export function useWebUser(): WebUser | null {
  return useStore(webUser);
}

// ---- time zone

const zone = createStore<string | null>(null);
let zoneLoaded = false;

export async function loadUserTimeZone(): Promise<void> {
  if (zoneLoaded) return;
  zoneLoaded = true;
  const gen = generation;
  try {
    const user = await fetchWebUser();
    if (gen === generation && isValidTimeZone(user?.timezone)) zone.set(user.timezone as string);
  } catch {
    // the computer's zone stays in use
  }
}

export function setUserTimeZone(next: string | null): void {
  zoneLoaded = true;
  zone.set(isValidTimeZone(next) ? next : null);
}

export function resetUserTimeZone(): void {
  zoneLoaded = false;
  zone.set(null);
}

export const getUserTimeZone = zone.get;

export function useUserTimeZone(): string | null {
  useEffect(() => void loadUserTimeZone(), []);
  return useStore(zone);
}
