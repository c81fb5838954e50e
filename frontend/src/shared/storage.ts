// Local-storage keys of the pages. Older builds wrote "velmora." keys; each overlay start copies them
// to the current prefix without overwriting or deleting anything, so running it twice changes nothing.
export const OLD_PREFIX = "velmora.";
export const PREFIX = "tulor-assistant.";

function pageStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null; // access itself can throw when storage is disabled
  }
}

export function migrateStoragePrefix(storage: Storage | null = pageStorage()): void {
  if (!storage) return;
  try {
    const old: string[] = [];
    for (let i = 0; i < storage.length; i++) {
      const k = storage.key(i);
      if (k !== null && k.startsWith(OLD_PREFIX)) old.push(k);
    }
    for (const k of old) {
      const next = PREFIX + k.slice(OLD_PREFIX.length);
      if (storage.getItem(next) !== null) continue;
      const v = storage.getItem(k);
      if (v !== null) storage.setItem(next, v);
    }
  } catch {
    // a full or failing storage ends the copy; the page works with what it has
  }
}
