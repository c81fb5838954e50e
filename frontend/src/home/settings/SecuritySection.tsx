// "Безопасность": password change on the web platform, the signed-in devices, account deletion.
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { backendApi } from "../../shared";
import { useUserTimeZone } from "../account";
import { useSettingsEnv } from "./env";
import { Button, ConfirmDialog, Icon, SectionHeader, SettingsCard, Skeleton, Stagger } from "./dialogUi";
import { errorText, FIXED_LINKS, openLink, SITE_ORIGIN } from "./util";

export interface AccountSession {
  id: string;
  current: boolean;
  clients: string[];
  ip: string;
  last_access_ms: number | null;
}

export const listAccountSessions = () => backendApi.meetingsApiRequest<AccountSession[]>("GET", "/api/account/sessions");
export const revokeAccountSession = (id: string) =>
  backendApi.meetingsApiRequest("DELETE", "/api/account/sessions/" + encodeURIComponent(id));
export const revokeOtherSessions = () => backendApi.meetingsApiRequest("POST", "/api/account/sessions/revoke-others");
export const deleteAccount = () => backendApi.meetingsApiRequest("DELETE", "/api/account");

const SITE_HOST = (() => {
  try {
    return new URL(SITE_ORIGIN).hostname;
  } catch {
    return SITE_ORIGIN;
  }
})();

export function detectOsName(nav: { platform?: string; userAgentData?: { platform?: string }; userAgent?: string } = navigator): string {
  const p = (nav.userAgentData?.platform ?? nav.platform ?? "").toLowerCase();
  const ua = nav.userAgent ?? "";
  if (p.includes("win") || /windows/i.test(ua)) return "Windows";
  if (p.includes("mac") || /mac/i.test(ua)) return "macOS";
  if (p.includes("linux") || /linux/i.test(ua)) return "Linux";
  return "Этот компьютер";
}

/// In the user's time zone (none: the computer's), like every other time the window shows.
export function formatLastAccess(ms: number | null | undefined, zone: string | null = null): string {
  if (ms == null || !Number.isFinite(ms)) return "";
  return new Date(ms).toLocaleString("ru-RU", { day: "numeric", month: "long", hour: "2-digit", minute: "2-digit", timeZone: zone ?? undefined });
}

const hasClient = (s: AccountSession, part: string) => (s.clients ?? []).some((c) => typeof c === "string" && c.includes(part));

export function sessionTitle(s: AccountSession, osName: string): string {
  if (s.current) return osName;
  if (hasClient(s, "tulor-assistant")) return "Тулор Ассистент";
  if (hasClient(s, "kesta-flow")) return "Сайт " + SITE_HOST;
  return "Устройство";
}

export function SecuritySection({ onClose }: { onClose: () => void }) {
  const { logout } = useSettingsEnv();
  const [sessions, setSessions] = useState<AccountSession[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [ending, setEnding] = useState<string | null>(null);
  const [endingOthers, setEndingOthers] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [version, setVersion] = useState("");
  const [osName] = useState(() => detectOsName());
  const zone = useUserTimeZone();
  const [confirmOne, setConfirmOne] = useState<AccountSession | null>(null);
  const [confirmOthers, setConfirmOthers] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);

  async function load() {
    setLoadError(null);
    try {
      const list = await listAccountSessions();
      setSessions(Array.isArray(list) ? list : []);
    } catch (e) {
      setSessions(null);
      setLoadError(errorText(e));
    }
  }

  useEffect(() => {
    backendApi.getAppVersion().then(setVersion).catch((e) => console.error("getAppVersion:", e));
    void load();
  }, []);

  async function endOne(s: AccountSession) {
    setEnding(s.id);
    try {
      await revokeAccountSession(s.id);
      setSessions((list) => list?.filter((x) => x.id !== s.id) ?? list);
      toast.success("Сеанс завершён.");
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setEnding(null);
    }
  }

  async function endOthers() {
    setEndingOthers(true);
    try {
      await revokeOtherSessions();
      toast.success("Остальные сеансы завершены.");
    } catch (e) {
      toast.error(errorText(e));
    }
    await load();
    setEndingOthers(false);
  }

  async function removeAccount() {
    setDeleting(true);
    try {
      await deleteAccount();
    } catch (e) {
      toast.error(errorText(e));
      setDeleting(false);
      return;
    }
    toast.success("Аккаунт удалён.");
    onClose();
    await logout();
  }

  const detail = (s: AccountSession) =>
    [s.current && version ? `Тулор Ассистент ${version}` : "", s.ip ?? "", formatLastAccess(s.last_access_ms, zone)].filter(Boolean).join(" · ");
  const others = sessions?.filter((s) => !s.current) ?? [];

  return (
    <div data-testid="settings-security">
      <SectionHeader title="Безопасность" onClose={onClose} />
      <Stagger>
        <SettingsCard title="Пароль" description="Смена пароля откроется в браузере.">
          <Button size="sm" onClick={() => void openLink(FIXED_LINKS.passwordReset)}>
            Изменить пароль <Icon name="open_in_new" className="!text-[14px]" />
          </Button>
        </SettingsCard>
        <SettingsCard title="Активные устройства" description="Устройства, на которых вы вошли в аккаунт.">
          {loadError ? (
            <div role="alert" className="rounded-lg bg-muted p-3 text-[13px] text-muted-foreground" data-testid="sessions-error">
              {loadError.includes("503") ? "Список устройств временно недоступен. Попробуйте позже." : `Список устройств не загрузился: ${loadError}`}
            </div>
          ) : sessions == null ? (
            <div role="status" aria-label="Загрузка устройств" className="space-y-2">
              <Skeleton className="h-14" />
              <Skeleton className="h-14" />
            </div>
          ) : (
            <div className="divide-y divide-border rounded-lg border border-border" data-testid="sessions-list">
              {sessions.length === 0 && <p className="p-3 text-[13px] text-muted-foreground">Активных сеансов нет.</p>}
              {sessions.map((s) => {
                const title = sessionTitle(s, osName);
                const line = detail(s);
                return (
                  <div key={s.id} className="flex items-center gap-3 p-3" data-testid="session-row">
                    <span className="flex size-9 shrink-0 items-center justify-center rounded-lg bg-muted text-muted-foreground">
                      <Icon name={!s.current && hasClient(s, "kesta-flow") ? "language" : "desktop_windows"} className="!text-[18px]" />
                    </span>
                    <div className="min-w-0 flex-1">
                      <div className="flex items-center gap-2">
                        <span className="truncate text-[13px] font-semibold" title={title}>
                          {title}
                        </span>
                        {s.current && <span className="shrink-0 rounded-full bg-muted px-2 py-0.5 text-[11px]">Это устройство</span>}
                      </div>
                      <div className="truncate text-[12px] text-muted-foreground" title={line}>
                        {line}
                      </div>
                    </div>
                    {!s.current && (
                      <Button
                        size="sm"
                        aria-label={`Завершить сеанс: ${title}`}
                        disabled={ending === s.id || endingOthers}
                        onClick={() => setConfirmOne(s)}
                      >
                        {ending === s.id ? "Завершаем…" : "Завершить сеанс"}
                      </Button>
                    )}
                  </div>
                );
              })}
            </div>
          )}
          {others.length > 0 && (
            <div className="mt-3 flex justify-end">
              <Button size="sm" disabled={endingOthers || ending != null} onClick={() => setConfirmOthers(true)} data-testid="end-other-sessions">
                {endingOthers ? "Завершаем…" : "Завершить остальные сеансы"}
              </Button>
            </div>
          )}
        </SettingsCard>
        <SettingsCard>
          <Button variant="ghost" className="!px-0 text-destructive hover:!bg-transparent hover:underline" disabled={deleting} onClick={() => setConfirmDelete(true)} data-testid="delete-account">
            {deleting ? "Удаляем…" : "Удалить аккаунт"}
          </Button>
          <p className="mt-1 text-[12px] text-muted-foreground">Удалим профиль, встречи и файлы базы знаний. Восстановить их не получится.</p>
        </SettingsCard>
      </Stagger>
      <ConfirmDialog
        open={confirmOne != null}
        onOpenChange={(o) => !o && setConfirmOne(null)}
        title={`Завершить сеанс на устройстве «${confirmOne ? sessionTitle(confirmOne, osName) : ""}»?`}
        text="На этом устройстве придётся войти в аккаунт заново."
        confirm="Завершить"
        busy={confirmOne != null && ending === confirmOne.id}
        onConfirm={() => confirmOne && void endOne(confirmOne)}
      />
      <ConfirmDialog
        open={confirmOthers}
        onOpenChange={setConfirmOthers}
        title="Завершить остальные сеансы?"
        text="На других устройствах придётся войти в аккаунт заново. Текущее устройство останется в системе."
        confirm="Завершить"
        onConfirm={() => void endOthers()}
      />
      <ConfirmDialog
        open={confirmDelete}
        onOpenChange={setConfirmDelete}
        title="Удалить аккаунт?"
        text="Удалим профиль, встречи и файлы базы знаний. Восстановить их не получится."
        confirm="Удалить"
        destructive
        onConfirm={() => void removeAccount()}
      />
    </div>
  );
}
