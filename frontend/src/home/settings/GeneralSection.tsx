// "Основные": version and update check, theme, sound check, levelling, capture hiding, screenshots
// and launch at login.
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import {
  backendApi,
  QUICK_SETTINGS_DEFAULTS,
  type DeviceInfo,
  type QuickSettings,
  type ThemeMode,
  type UpdateStatus,
  useStore,
} from "../../shared";
import { useSettingsEnv } from "./env";
import { Button, SectionHeader, SelectMenu, SettingRow, SettingsCard, Spinner, Stagger, Switch } from "./dialogUi";
import { errorText, PendingEdits } from "./util";

export const THEME_OPTIONS: { value: ThemeMode; label: string }[] = [
  { value: "system", label: "Как в системе" },
  { value: "light", label: "Светлая" },
  { value: "dark", label: "Тёмная" },
];

const UPDATE_CHECK_TIMEOUT_MS = 65_000;

// Launch at login goes straight to the shell's autostart commands (an XDG autostart entry).
export async function getAutostart(): Promise<boolean> {
  return backendApi.getAutostart();
}
export async function setAutostart(on: boolean): Promise<void> {
  await backendApi.setAutostart(on);
}

export function showUpdateToast(status: UpdateStatus): void {
  const id = "upd";
  switch (status.stage) {
    case "up_to_date":
      toast.success("У вас последняя версия.", { id });
      break;
    case "available":
    case "downloading":
      toast.loading("Скачиваем обновление…", { id });
      break;
    case "installing":
      toast.loading("Устанавливаем обновление…", { id });
      break;
    case "installed":
      toast.success("Обновление установлено. Перезапустите приложение.", { id });
      break;
    case "error":
      toast.error(status.error || "Не удалось проверить обновления.", { id });
      break;
  }
}

/// Bar heights and lit state of the level meter for a level from 0 to 1.
export function meterBars(level: number | null): { height: number; lit: boolean }[] {
  const l = level ?? 0;
  return Array.from({ length: 14 }, (_, k) => {
    const i = k + 1;
    const factor = 0.55 + 0.45 * Math.abs(Math.sin(2.7 * i + 17 * l));
    return { height: 6 + Math.round(20 * l * factor), lit: l > 0.03 && factor * l > 0.06 };
  });
}

export function LevelMeter({ level, hint }: { level: number | null; hint: string }) {
  return (
    <div className="mt-3" data-testid="level-meter" data-level={level ?? 0}>
      <div className="flex h-7 items-end gap-1">
        {meterBars(level).map((b, i) => (
          <span
            key={i}
            data-lit={b.lit}
            className={b.lit ? "w-1.5 rounded-full bg-primary" : "w-1.5 rounded-full bg-border"}
            style={{ height: b.height, transition: "height 100ms" }}
          />
        ))}
      </div>
      <p className="mt-1.5 text-[12px] text-muted-foreground">{hint}</p>
    </div>
  );
}

interface SoundCheckProps {
  kind: "mic" | "system";
  title: string;
  description: string;
  devices: DeviceInfo[];
  value: string;
  onDevice: (name: string) => void;
  testLabel: string;
  hint: string;
}

export function SoundCheckCard({ kind, title, description, devices, value, onDevice, testLabel, hint }: SoundCheckProps) {
  const [testing, setTesting] = useState(false);
  const [starting, setStarting] = useState(false);
  const [level, setLevel] = useState(0);
  const live = useRef({ mounted: true, testing: false, starting: false });
  live.current.testing = testing;
  live.current.starting = starting;

  useEffect(() => {
    const state = live.current;
    state.mounted = true;
    let unlisten: (() => Promise<void>) | null = null;
    let gone = false;
    backendApi
      .onAudioTestLevel((e) => {
        if (e.kind !== kind) return;
        if (e.done) {
          setTesting(false);
          setLevel(0);
        } else if (state.testing) setLevel(e.level ?? 0);
      })
      .then((u) => (gone ? void u() : (unlisten = u)))
      .catch((e) => console.error("onAudioTestLevel listen failed:", e));
    return () => {
      gone = true;
      state.mounted = false;
      void unlisten?.();
      if (state.testing || state.starting) void backendApi.stopAudioLevelTest();
    };
  }, [kind]);

  async function toggle() {
    if (starting) return;
    if (testing) {
      setTesting(false);
      setLevel(0);
      await backendApi.stopAudioLevelTest();
      return;
    }
    setStarting(true);
    live.current.starting = true;
    const device = value || null;
    try {
      await backendApi.startAudioLevelTest(kind, device);
      if (!live.current.mounted) {
        await backendApi.stopAudioLevelTest();
        return;
      }
      live.current.testing = true;
      setTesting(true);
      setLevel(0);
      if (kind === "system") backendApi.playTestChime(device).catch((e) => toast.error(errorText(e)));
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      live.current.starting = false;
      if (live.current.mounted) setStarting(false);
    }
  }

  const wanted = kind === "mic" ? "mic" : "loopback";
  const options = [
    { value: "", label: kind === "mic" ? "Микрофон по умолчанию" : "Динамики по умолчанию" },
    ...devices.filter((d) => d.kind === wanted).map((d) => ({ value: d.name, label: d.name })),
  ];
  return (
    <div className="mb-3 rounded-lg bg-muted/60 p-3" data-testid={`sound-check-${kind}`}>
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0">
          <div className="text-[13px] font-semibold">{title}</div>
          <div className="text-[12px] text-muted-foreground">{description}</div>
        </div>
        <Button size="sm" onClick={toggle} data-testid={`sound-check-${kind}-button`}>
          {testing ? "Остановить проверку" : testLabel}
        </Button>
      </div>
      <SelectMenu
        className="mt-3 w-full"
        label={title}
        value={value}
        options={options}
        onChange={onDevice}
        disabled={starting || testing}
        testId={`device-${kind}`}
      />
      {testing && <LevelMeter level={level} hint={hint} />}
    </div>
  );
}

export function GeneralSection({ onClose }: { onClose: () => void }) {
  const { theme } = useSettingsEnv();
  const themeMode = useStore(theme);
  const [version, setVersion] = useState("");
  const [checking, setChecking] = useState(false);
  const [qs, setQsState] = useState<QuickSettings>({ ...QUICK_SETTINGS_DEFAULTS });
  const [edits] = useState(() => new PendingEdits<QuickSettings>({ ...QUICK_SETTINGS_DEFAULTS }));
  const setQs = (record: QuickSettings) => {
    edits.confirm(record);
    setQsState(edits.shown());
  };
  const [devices, setDevices] = useState<DeviceInfo[]>([]);
  const [stealth, setStealth] = useState(true);
  const stealthRef = useRef(stealth);
  stealthRef.current = stealth;
  const [autostart, setAutostartOn] = useState(false);
  const [busy, setBusy] = useState(false);
  const checkTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let gone = false;
    const alive = <T,>(fn: (v: T) => void) => (v: T) => void (!gone && fn(v));
    backendApi.getAppVersion().then(alive(setVersion)).catch((e) => console.error("getAppVersion:", e));
    backendApi
      .getQuickSettings()
      .then(alive((s) => s && setQs(s)))
      .catch(alive((e) => toast.error("Настройки не прочитались: " + errorText(e))));
    backendApi
      .listDevices()
      .then(alive((d) => setDevices(Array.isArray(d) ? d : [])))
      .catch(
        alive((e) => {
          setDevices([]);
          toast.error(errorText(e));
        }),
      );
    backendApi
      .getStealthMode()
      .then(alive((v) => setStealth(!!v)))
      .catch(alive((e) => toast.error("Не удалось прочитать состояние невидимки: " + errorText(e))));
    getAutostart()
      .then(alive(setAutostartOn))
      .catch(alive((e) => toast.error("Не удалось прочитать автозапуск: " + errorText(e))));

    const subs: Promise<() => Promise<void>>[] = [
      backendApi
        .onUpdateStatus((s) => {
          showUpdateToast(s);
          if (s.stage !== "checking") setChecking(false);
        })
        .catch((e) => (console.error("onUpdateStatus listen failed:", e), async () => {})),
      backendApi
        .onQuickSettingsChanged((s) => setQs(s))
        .catch((e) => (console.error("onQuickSettingsChanged listen failed:", e), async () => {})),
      backendApi
        .onStealthChanged((v) => setStealth(!!v))
        .catch((e) => (console.error("onStealthChanged listen failed:", e), async () => {})),
    ];
    return () => {
      gone = true;
      if (checkTimer.current) clearTimeout(checkTimer.current);
      for (const s of subs) void s.then((u) => u());
    };
  }, []);

  async function patch(fields: Partial<QuickSettings>) {
    const id = edits.begin(fields);
    setQsState(edits.shown());
    try {
      edits.succeeded(id, await backendApi.patchQuickSettings(fields));
    } catch (e) {
      edits.failed(id);
      toast.error("Настройка не сохранилась: " + errorText(e));
    }
    setQsState(edits.shown());
  }

  async function checkUpdates() {
    setChecking(true);
    if (checkTimer.current) clearTimeout(checkTimer.current);
    checkTimer.current = setTimeout(() => setChecking(false), UPDATE_CHECK_TIMEOUT_MS);
    try {
      await backendApi.checkForUpdatesNow();
    } catch (e) {
      setChecking(false);
      toast.error(errorText(e));
    }
  }

  async function switchStealth(on: boolean) {
    setBusy(true);
    setStealth(on);
    try {
      await backendApi.setStealthMode(on);
    } catch (e) {
      if (stealthRef.current === on) setStealth(!on);
      toast.error(errorText(e));
    } finally {
      setBusy(false);
    }
  }

  async function switchAutostart(on: boolean) {
    setBusy(true);
    setAutostartOn(on);
    try {
      await setAutostart(on);
    } catch (e) {
      setAutostartOn(!on);
      toast.error(errorText(e));
    } finally {
      setBusy(false);
    }
  }

  return (
    <div data-testid="settings-general">
      <SectionHeader title="Основные" onClose={onClose} />
      <Stagger>
        <SettingsCard className="divide-y divide-border">
          <SettingRow
            icon="download"
            title="Тулор Ассистент"
            description={version ? `Вы используете версию ${version}.` : "Определяем версию…"}
            control={
              checking ? (
                <Button size="sm" disabled>
                  <Spinner /> Проверяем…
                </Button>
              ) : (
                <Button size="sm" onClick={checkUpdates} data-testid="check-updates">
                  Проверить обновления
                </Button>
              )
            }
          />
          <SettingRow
            icon="palette"
            title="Тема"
            description="Светлая, тёмная или как в системе."
            control={
              <SelectMenu
                className="w-44"
                label="Тема"
                testId="theme-select"
                value={themeMode}
                options={THEME_OPTIONS}
                onChange={(v) => theme.save(v as ThemeMode).catch((e) => toast.error("Тема не сохранилась: " + errorText(e)))}
              />
            }
          />
        </SettingsCard>
        <SettingsCard title="Звук" description="Проверьте микрофон и звук собеседника до начала разговора.">
          <SoundCheckCard
            kind="mic"
            title="Микрофон"
            description="Записывает вашу речь. Выберите устройство, если их несколько."
            devices={devices}
            value={qs.mic_name}
            onDevice={(name) => void patch({ mic_name: name })}
            testLabel="Проверить микрофон"
            hint="Говорите в микрофон, полоски показывают уровень записи."
          />
          <SoundCheckCard
            kind="system"
            title="Системный звук"
            description="Голос собеседника приложение записывает из динамиков или наушников."
            devices={devices}
            value={qs.loopback_name}
            onDevice={(name) => void patch({ loopback_name: name })}
            testLabel="Проверить звук"
            hint="Проигрываем тестовый звук. Полоски показывают, что приложение его слышит."
          />
          <SettingRow
            icon="graphic_eq"
            title="Выравнивание громкости"
            description="Тихая речь станет громче, а громкая тише. Распознавание от этого работает надёжнее."
            control={
              <Switch label="Выравнивание громкости" testId="agc-switch" checked={qs.agc} onChange={(on) => void patch({ agc: on })} />
            }
          />
        </SettingsCard>
        <SettingsCard title="Расширенные" description="Дополнительные настройки ассистента." className="divide-y divide-border">
          <SettingRow
            icon="visibility_off"
            title="Невидимка"
            description={
              stealth
                ? "Окна ассистента убраны с панели задач и видны на всех рабочих столах. Программы записи экрана всё равно могут их снять."
                : "Окна ассистента видны на панели задач, как обычные окна."
            }
            control={<Switch label="Невидимка" testId="stealth-switch" checked={stealth} disabled={busy} onChange={switchStealth} />}
          />
          <SettingRow
            icon="desktop_windows"
            title="Скриншоты экрана"
            description="Ассистент видит ваш экран и учитывает его в подсказках. Ответы приходят немного дольше."
            control={
              <Switch
                label="Скриншоты экрана"
                testId="screenshots-switch"
                checked={qs.screenshots_master}
                onChange={(on) => void patch({ screenshots_master: on })}
              />
            }
          />
          <SettingRow
            icon="rocket_launch"
            title="Автозапуск"
            description="Ассистент откроется сам, когда вы войдёте в систему."
            control={<Switch label="Автозапуск" testId="autostart-switch" checked={autostart} disabled={busy} onChange={switchAutostart} />}
          />
        </SettingsCard>
      </Stagger>
    </div>
  );
}
