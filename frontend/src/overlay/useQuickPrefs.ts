// The overlay's quick settings: read from the application until a read succeeds (an older page's
// values are migrated when nothing is stored), taken over when another window changes them,
// written back 300 ms after the user's last change; and the stealth switch.
import { useEffect, useRef, useState } from "react";
import { backendApi } from "../shared/backendApi";
import type { QuickSettings } from "../shared/types";
import { useLatest } from "./hooks";
import type { DevicePair } from "./lifecycle";
import { win } from "./overlayWindow";
import {
  ALL_FIELDS,
  OTHER_WINDOW_FIELDS,
  diffPatch,
  fullPatch,
  initialPrefs,
  mergeStored,
  prefsFromRecord,
  readRetryDelay,
  type Prefs,
  type QuickSettingsRecord,
} from "./prefs";

/// `onDevicesChanged` runs when another window picks other sound devices.
export function useQuickPrefs(onDevicesChanged: (pair: DevicePair) => void) {
  const [prefs, setPrefsState] = useState<Prefs>(() => initialPrefs(typeof localStorage === "undefined" ? undefined : localStorage));
  const prefsRef = useLatest(prefs);
  const setPrefs = (f: (p: Prefs) => Prefs) => {
    prefsRef.current = f(prefsRef.current);
    setPrefsState(prefsRef.current);
  };
  const autosave = useRef({
    enabled: false,
    baseline: prefs,
    inFlight: [] as QuickSettingsRecord[],
    timer: undefined as ReturnType<typeof setTimeout> | undefined,
  });
  const knownNames = useRef({ mic: prefs.micName, loopback: prefs.loopbackName });
  const devicesChanged = useLatest(onDevicesChanged);
  const [stealth, setStealthState] = useState<boolean | undefined>(undefined);
  const stealthRef = useLatest(stealth);

  useEffect(() => {
    let alive = true;
    const offs: (() => Promise<void>)[] = [];
    const keep = (p: Promise<() => Promise<void>>, onFail: (e: unknown) => void = () => undefined) =>
      p.then((off) => (alive ? void offs.push(off) : void off()), onFail);

    // Changes the user makes meanwhile are kept and written; a stored record never overwrites them.
    const as = autosave.current;
    const saveState = () => ({ current: prefsRef.current, baseline: as.baseline, inFlight: as.inFlight });
    let readFailures = 0;
    let readRetry: ReturnType<typeof setTimeout> | undefined;
    const readQuickSettings = () => {
      const askedWith = as.baseline;
      return backendApi.getQuickSettings().then(
        async (record) => {
          if (!alive) return;
          if (record) {
            const stored = prefsFromRecord(record as QuickSettingsRecord);
            const { current, baseline } = mergeStored(saveState(), stored, ALL_FIELDS, askedWith);
            as.baseline = baseline;
            as.enabled = true;
            setPrefs(() => current);
            knownNames.current = { mic: current.micName, loopback: current.loopbackName };
            win.setAlwaysOnTop(current.alwaysOnTop).catch((e) => console.warn("setAlwaysOnTop (restore) failed:", e));
          } else {
            // Changes made while the migration is written are diffed against what it writes.
            const written = prefsRef.current;
            as.baseline = written;
            as.enabled = true;
            try {
              await backendApi.patchQuickSettings(fullPatch(written));
            } catch (e) {
              console.error("миграция настроек не записалась:", e);
            }
          }
        },
        (e) => {
          if (!alive) return;
          readFailures++;
          console.error("quick settings: чтение упало, повторю чтение:", e);
          if (!as.enabled) {
            as.enabled = true;
            // Changes made before the failure are scheduled now.
            setPrefs((p) => ({ ...p }));
          }
          readRetry = setTimeout(readQuickSettings, readRetryDelay(readFailures));
        },
      );
    };
    void readQuickSettings();
    keep(
      backendApi.onQuickSettingsChanged((s) => {
        const { current, baseline } = mergeStored(saveState(), prefsFromRecord(s as unknown as QuickSettingsRecord), OTHER_WINDOW_FIELDS);
        const before = knownNames.current;
        const namesChanged = current.micName !== before.mic || current.loopbackName !== before.loopback;
        knownNames.current = { mic: current.micName, loopback: current.loopbackName };
        // Taken over from another window: already stored, nothing to write back.
        as.baseline = baseline;
        setPrefs(() => current);
        if (namesChanged) devicesChanged.current({ mic: current.micName, loopback: current.loopbackName });
      }),
      (e) => console.error("quick-settings listen failed (master gate):", e),
    );

    backendApi.getStealthMode().then(
      (v) => alive && setStealthState(v),
      (e) => {
        console.warn("[overlay] getStealthMode failed:", e);
        if (alive) setStealthState(true);
      },
    );
    keep(backendApi.onStealthChanged((v) => setStealthState(v)));

    return () => {
      alive = false;
      for (const off of offs) void off();
      clearTimeout(as.timer);
      clearTimeout(readRetry);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Autosave: the difference from what is stored, 300 ms after the last change.
  useEffect(() => {
    const as = autosave.current;
    if (!as.enabled) return;
    clearTimeout(as.timer);
    const patch = diffPatch(as.baseline, prefs);
    if (Object.keys(patch).length === 0) return;
    as.timer = setTimeout(() => {
      as.baseline = prefsRef.current;
      as.inFlight = [...as.inFlight, patch];
      backendApi
        .patchQuickSettings(patch as Partial<QuickSettings>)
        .catch((e) => console.error("автосейв настроек не записался:", e))
        .finally(() => (as.inFlight = as.inFlight.filter((p) => p !== patch)));
    }, 300);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [prefs]);

  const setStealth = async (enabled: boolean) => {
    const before = stealthRef.current ?? true;
    setStealthState(enabled);
    stealthRef.current = enabled;
    try {
      await backendApi.setStealthMode(enabled);
    } catch (e) {
      console.error("setStealthMode failed", e);
      if (stealthRef.current === enabled) {
        setStealthState(before);
        stealthRef.current = before;
      }
    }
  };
  const setAlwaysOnTop = (v: boolean) => {
    setPrefs((p) => ({ ...p, alwaysOnTop: v }));
    win.setAlwaysOnTop(v).catch((e) => console.warn("setAlwaysOnTop failed:", e));
  };

  return { prefs, prefsRef, setPrefs, stealth: stealth ?? true, setStealth, setAlwaysOnTop };
}
