// The last profile list the page has seen, so the profiles dialog draws it the moment it opens
// instead of waiting for a round trip through the application. It is fetched once the page is idle
// after its first paint, refreshed by every dialog that opens, and kept per signed-in account: a list
// seen for one account is never shown to another.
import { backendApi } from "../../shared";
import { toProfile, type Profile } from "./model";

export const listProfiles = async (): Promise<Profile[]> =>
  ((await backendApi.listProfiles()) as unknown[] | null ?? []).map(toProfile);

let known: { owner: string; list: Profile[] } | null = null;

/// The list last seen for this account, or null when there is none yet.
export function knownProfiles(owner: string): Profile[] | null {
  return known && known.owner === owner ? known.list : null;
}

export function rememberProfiles(owner: string, list: Profile[]): void {
  known = { owner, list };
}

export function forgetProfiles(): void {
  known = null;
}

/// Fetches the list and remembers it; a failure leaves what was known.
export async function refreshProfiles(owner: string): Promise<Profile[]> {
  const list = await listProfiles();
  rememberProfiles(owner, list);
  return list;
}

/// Fetches the list once the page is idle after its next paint, unless it is known already. Returns
/// a function that calls it off when it has not started yet.
export function prefetchProfilesWhenIdle(owner: string): () => void {
  let cancelled = false;
  let idle: number | null = null;
  const frame = requestAnimationFrame(() => {
    const run = () => {
      idle = null;
      if (cancelled || knownProfiles(owner)) return;
      refreshProfiles(owner).catch((e) => console.warn("[profiles] prefetch failed:", e));
    };
    // A page without idle callbacks (older WebKit) runs it in the task after the paint.
    idle = typeof requestIdleCallback === "function" ? requestIdleCallback(run, { timeout: 2000 }) : window.setTimeout(run, 0);
  });
  return () => {
    cancelled = true;
    cancelAnimationFrame(frame);
    if (idle != null) (typeof cancelIdleCallback === "function" ? cancelIdleCallback : clearTimeout)(idle);
  };
}

/// A refresh merged into the list the dialog shows. Rows the user has touched since the refresh was
/// sent keep what the dialog holds (their edit may not have reached the back end when the refresh
/// was read); a refresh sent before a profile was created, activated or deleted in the dialog is
/// older than the dialog's own list and is dropped (null).
export function mergeRefresh(shown: Profile[], fresh: Profile[], touched: ReadonlySet<string>, structural: boolean): Profile[] | null {
  if (structural) return null;
  if (touched.size === 0) return fresh;
  const local = new Map(shown.map((p) => [p.id, p]));
  const merged = fresh.map((p) => (touched.has(p.id) ? (local.get(p.id) ?? p) : p));
  // A touched row the refresh no longer has stays, so its edit is not dropped unseen: its save
  // then fails and says so.
  for (const p of shown) if (touched.has(p.id) && !fresh.some((f) => f.id === p.id)) merged.push(p);
  return merged;
}
