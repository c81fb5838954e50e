// "Профиль": the user's record on the web platform — photo, name, e-mail, phone and time zone.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { TIME_ZONES, useSettingsEnv, type WebUser, type WebUserPatch } from "./env";
import { Button, Icon, SectionHeader, SelectMenu, SettingsCard, Skeleton, Spinner, Stagger } from "./dialogUi";
import { caretAfterDigits, cx, errorText, formatRuPhone, initials, withoutSecret } from "./util";

export const RESEND_COOLDOWN_S = 60;
const DEFAULT_ZONE = "Europe/Moscow";
const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function emailProblem(email: string): string | null {
  if (!email) return "Укажите email.";
  return EMAIL_RE.test(email) ? null : "Проверьте адрес почты.";
}

export interface ProfileForm {
  name: string;
  phone: string;
  email: string;
  timezone: string;
  password: string;
}

/// Only what differs from the loaded record; the current password only travels with a new address.
export function profilePatch(record: WebUser, form: ProfileForm): WebUserPatch {
  const patch: WebUserPatch = {};
  if (form.name.trim() !== (record.name ?? "")) patch.name = form.name.trim();
  if (form.phone.trim() !== (record.phone ?? "")) patch.phone = form.phone.trim();
  if (form.timezone !== (record.timezone || DEFAULT_ZONE)) patch.timezone = form.timezone;
  const email = form.email.trim();
  if (email !== (record.email ?? "")) {
    patch.email = email;
    if (record.has_password) patch.current_password = form.password;
  }
  return patch;
}

export function FormField({ label, help, id, children }: { label: string; help?: ReactNode; id: string; children: ReactNode }) {
  return (
    <div className="mb-6 last:mb-0">
      <label htmlFor={id} className="block text-[13px] font-medium">
        {label}
      </label>
      <div className="mt-2">{children}</div>
      {help && <p className="mt-2 text-[12px] text-muted-foreground">{help}</p>}
    </div>
  );
}

const inputClass =
  "h-9 w-full rounded-md border border-input bg-background px-3 text-[13px] text-foreground outline-none focus-visible:ring-2 focus-visible:ring-ring aria-[invalid=true]:border-destructive";

export function ProfileSettingsSection({ onClose }: { onClose: () => void }) {
  const { account } = useSettingsEnv();
  const [record, setRecord] = useState<WebUser | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [phone, setPhone] = useState("");
  const [email, setEmail] = useState("");
  const [timezone, setTimezone] = useState(DEFAULT_ZONE);
  const [password, setPassword] = useState("");
  const [saving, setSaving] = useState(false);
  const [uploading, setUploading] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [cooldown, setCooldown] = useState(0);
  const [sending, setSending] = useState(false);
  const [emailInvalid, setEmailInvalid] = useState(false);
  const fileRef = useRef<HTMLInputElement>(null);
  const emailRef = useRef<HTMLInputElement>(null);
  const phoneRef = useRef<HTMLInputElement>(null);
  const uploadRef = useRef<HTMLButtonElement>(null);
  const pendingCaret = useRef<number | null>(null);
  const ids = useId();

  async function load() {
    setLoadError(null);
    try {
      const u = await account.fetchWebUser();
      setRecord(u);
      setName(u?.name ?? "");
      setPhone(u?.phone ?? "");
      setEmail(u?.email ?? "");
      setTimezone(u?.timezone || DEFAULT_ZONE);
    } catch (e) {
      setLoadError(errorText(e));
    }
  }
  useEffect(() => void load(), []); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (cooldown <= 0) return;
    const t = setTimeout(() => setCooldown((c) => Math.max(0, c - 1)), 1000);
    return () => clearTimeout(t);
  }, [cooldown]);

  useEffect(() => {
    if (pendingCaret.current != null && phoneRef.current) {
      phoneRef.current.setSelectionRange(pendingCaret.current, pendingCaret.current);
      pendingCaret.current = null;
    }
  }, [phone]);

  const emailChanged = !!record && email.trim() !== (record.email ?? "");
  const needPassword = emailChanged && record?.has_password === true;

  async function save() {
    if (!record) return;
    if (emailChanged) {
      const problem = emailProblem(email.trim());
      if (problem) {
        setEmailInvalid(true);
        toast.error(problem, { id: "profile-save" });
        emailRef.current?.focus();
        return;
      }
    }
    const patch = profilePatch(record, { name, phone, email, timezone, password });
    if (Object.keys(patch).length === 0) {
      toast("Изменений нет.", { id: "profile-save" });
      return;
    }
    setSaving(true);
    try {
      const next = await account.updateWebUser(patch);
      setRecord(next);
      if ("timezone" in patch) account.setUserTimeZone(next?.timezone ?? null);
      setPassword("");
      toast.success(
        patch.email !== undefined && next?.email_verified !== true ? "Профиль сохранён. Подтвердите новую почту по письму." : "Профиль сохранён.",
        { id: "profile-save" },
      );
    } catch (e) {
      toast.error(withoutSecret(errorText(e), patch.current_password), { id: "profile-save" });
    } finally {
      setSaving(false);
    }
  }

  async function resend() {
    if (!record?.email) return;
    setSending(true);
    try {
      await account.sendVerificationEmail(record.email);
      setCooldown(RESEND_COOLDOWN_S);
      toast.success("Письмо отправлено. Проверьте почту.");
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setSending(false);
    }
  }

  async function pickPhoto(file: File | undefined) {
    if (fileRef.current) fileRef.current.value = "";
    if (!file) return;
    setUploading(true);
    try {
      setRecord(await account.uploadAvatar(file));
      toast.success("Фото обновлено.");
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setUploading(false);
    }
  }

  async function removePhoto() {
    setDeleting(true);
    let ok = false;
    try {
      setRecord(await account.deleteAvatar());
      toast.success("Фото удалено.");
      ok = true;
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setDeleting(false);
    }
    if (ok) setTimeout(() => uploadRef.current?.focus(), 0);
  }

  function onPhone(el: HTMLInputElement) {
    const caret = el.selectionStart ?? el.value.length;
    const digitsBefore = el.value.slice(0, caret).replace(/\D/g, "").length;
    const shaped = formatRuPhone(el.value);
    pendingCaret.current = caretAfterDigits(shaped, digitsBefore);
    setPhone(shaped);
  }

  if (loadError)
    return (
      <div data-testid="settings-profile">
        <SectionHeader title="Профиль" onClose={onClose} />
        <div role="alert" className="mb-3 rounded-lg border border-destructive/40 bg-destructive/10 p-3 text-[13px] text-destructive">
          Профиль не загрузился: {loadError}
        </div>
        <Button onClick={() => void load()}>Повторить</Button>
      </div>
    );

  if (!record)
    return (
      <div data-testid="settings-profile">
        <SectionHeader title="Профиль" onClose={onClose} />
        <div role="status" aria-label="Загрузка профиля" className="space-y-5">
          <div className="flex items-center gap-4">
            <Skeleton className="size-16 rounded-full" />
            <Skeleton className="h-8 w-32" />
          </div>
          {[0, 1, 2].map((i) => (
            <Skeleton key={i} className="h-9 w-full" />
          ))}
        </div>
      </div>
    );

  const photo = account.avatarUrl(record);
  const verifiedAndSame = record.email_verified === true && !emailChanged;
  return (
    <div data-testid="settings-profile">
      <SectionHeader title="Профиль" onClose={onClose} />
      <Stagger>
        <SettingsCard>
          <div className="mb-6 flex items-center gap-4">
            <span
              data-testid="profile-avatar"
              className="inline-flex size-16 items-center justify-center overflow-hidden rounded-full bg-muted text-[20px] font-semibold text-muted-foreground"
            >
              {photo ? <img src={photo} alt="" className="size-16 object-cover" /> : initials(record.name || record.email || "")}
            </span>
            <Button ref={uploadRef} onClick={() => fileRef.current?.click()} disabled={uploading || deleting} data-testid="avatar-upload">
              {uploading ? (
                <>
                  <Spinner /> Загружаем…
                </>
              ) : (
                "Загрузить фото"
              )}
            </Button>
            {photo && (
              <Button variant="ghost" onClick={() => void removePhoto()} disabled={uploading || deleting} data-testid="avatar-delete">
                {deleting ? (
                  <>
                    <Spinner /> Удаляем…
                  </>
                ) : (
                  "Удалить"
                )}
              </Button>
            )}
            <input
              ref={fileRef}
              type="file"
              hidden
              accept="image/png,image/jpeg,image/webp"
              data-testid="avatar-input"
              onChange={(e) => void pickPhoto(e.target.files?.[0])}
            />
          </div>
          <FormField label="Имя" help="Ваше имя." id={ids + "name"}>
            <input id={ids + "name"} className={inputClass} value={name} onChange={(e) => setName(e.target.value)} />
          </FormField>
          <FormField
            label="Email"
            id={ids + "email"}
            help={
              verifiedAndSame
                ? "Чтобы сменить адрес, впишите новый и сохраните профиль."
                : emailChanged
                  ? needPassword
                    ? "Для смены адреса подтвердите текущий пароль."
                    : "После сохранения пришлём письмо со ссылкой на новый адрес."
                  : "Нажмите «Подтвердить», и на почту придёт письмо со ссылкой."
            }
          >
            <div className="flex items-center gap-2">
              <input
                ref={emailRef}
                id={ids + "email"}
                type="email"
                aria-invalid={emailInvalid}
                className={inputClass}
                value={email}
                onChange={(e) => {
                  setEmail(e.target.value);
                  setEmailInvalid(false);
                }}
              />
              {verifiedAndSame ? (
                <span role="status" className="inline-flex shrink-0 items-center gap-1 rounded-full bg-success/15 px-2 py-0.5 text-[12px] text-success">
                  <Icon name="verified" className="!text-[14px]" /> Подтверждён
                </span>
              ) : (
                !emailChanged && (
                  <>
                    <span role="status" className="inline-flex shrink-0 items-center gap-1 rounded-full bg-muted px-2 py-0.5 text-[12px] text-muted-foreground">
                      <Icon name="remove_moderator" className="!text-[14px]" /> Не подтверждён
                    </span>
                    <Button size="sm" disabled={cooldown > 0 || sending} onClick={() => void resend()} data-testid="email-confirm">
                      {cooldown > 0 ? `${cooldown} сек` : sending ? "Отправляем…" : "Подтвердить"}
                    </Button>
                  </>
                )
              )}
            </div>
          </FormField>
          {needPassword && (
            <FormField label="Текущий пароль" help="Пароль нужен только для смены почты." id={ids + "pw"}>
              <input
                id={ids + "pw"}
                type="password"
                autoComplete="current-password"
                className={inputClass}
                value={password}
                onChange={(e) => setPassword(e.target.value)}
              />
            </FormField>
          )}
          <FormField label="Телефон" help="Контактный телефон." id={ids + "phone"}>
            <input
              ref={phoneRef}
              id={ids + "phone"}
              type="tel"
              placeholder="+7 (___) ___-__-__"
              className={inputClass}
              value={phone}
              onChange={(e) => onPhone(e.target)}
            />
          </FormField>
          <FormField label="Часовой пояс" help="По нему показываем время встреч." id={ids + "tz"}>
            <SelectMenu className="w-64" label="Часовой пояс" value={timezone} options={TIME_ZONES} onChange={setTimezone} testId="timezone-select" />
          </FormField>
          <Button
            variant="primary"
            className={cx("mt-2")}
            disabled={saving || (needPassword && !password)}
            onClick={() => void save()}
            data-testid="profile-save"
          >
            {saving ? (
              <>
                <Spinner /> Сохраняем…
              </>
            ) : (
              "Сохранить профиль"
            )}
          </Button>
        </SettingsCard>
      </Stagger>
    </div>
  );
}
