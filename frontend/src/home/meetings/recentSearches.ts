// Recent searches of the palette. They belong to the signed-in user: the list is cleared on
// sign-out and when a different user signs in (the owner is kept beside the list).

export const RECENT_SEARCHES_KEY = "tulorvane-recent-searches";
export const RECENT_SEARCHES_OWNER_KEY = "tulor-assistant.recent-searches-owner";
const MAX = 5;

type Store = Pick<Storage, "getItem" | "setItem" | "removeItem">;

function defaultStore(): Store | null {
  try {
    return typeof localStorage !== "undefined" ? localStorage : null;
  } catch {
    return null;
  }
}

export function readRecentSearches(store: Store | null = defaultStore()): string[] {
  try {
    const parsed: unknown = JSON.parse(store?.getItem(RECENT_SEARCHES_KEY) ?? "[]");
    return Array.isArray(parsed) ? parsed.filter((v): v is string => typeof v === "string").slice(0, MAX) : [];
  } catch {
    return [];
  }
}

export function rememberSearch(text: string, store: Store | null = defaultStore()): string[] {
  const t = text.trim();
  if (t.length < 2 || !store) return readRecentSearches(store);
  const next = [t, ...readRecentSearches(store).filter((s) => s !== t)].slice(0, MAX);
  try {
    store.setItem(RECENT_SEARCHES_KEY, JSON.stringify(next));
  } catch {
    // A full or blocked storage only loses the history.
  }
  return next;
}

export function clearRecentSearches(store: Store | null = defaultStore()): void {
  try {
    store?.removeItem(RECENT_SEARCHES_KEY);
  } catch {
    // nothing to keep
  }
}

/// Called with the signed-in user's identity (null: signed out). A different owner, or none,
/// drops the list so one person's searches are never offered to another.
export function bindRecentSearchesToUser(owner: string | null, store: Store | null = defaultStore()): void {
  if (!store) return;
  try {
    const current = store.getItem(RECENT_SEARCHES_OWNER_KEY);
    if (owner === null) {
      clearRecentSearches(store);
      store.removeItem(RECENT_SEARCHES_OWNER_KEY);
    } else if (current !== owner) {
      clearRecentSearches(store);
      store.setItem(RECENT_SEARCHES_OWNER_KEY, owner);
    }
  } catch {
    clearRecentSearches(store);
  }
}

/// The identity a user's local data is tied to.
export function userIdentity(user: { sub?: unknown; email?: unknown; name?: unknown } | null | undefined): string | null {
  if (!user) return null;
  for (const v of [user.sub, user.email, user.name]) if (typeof v === "string" && v.trim()) return v.trim().toLowerCase();
  return "?";
}
