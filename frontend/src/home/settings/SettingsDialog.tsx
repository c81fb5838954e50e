// The settings dialog: a section list on the left and the chosen section on the right. Each switch
// rebuilds the section, so it reads its data afresh.
import { useState } from "react";
import { GeneralSection } from "./GeneralSection";
import { ProfileSettingsSection } from "./ProfileSettingsSection";
import { SecuritySection } from "./SecuritySection";
import { Icon, ModalFrame, SectionHeader, SettingsCard, Stagger } from "./dialogUi";
import { cx, FIXED_LINKS, openLink } from "./util";

export type SettingsSectionKey = "general" | "profile" | "security" | "support";

export const SETTINGS_SECTIONS: { key: Exclude<SettingsSectionKey, "support">; label: string; icon: string }[] = [
  { key: "general", label: "Основные", icon: "tune" },
  { key: "profile", label: "Профиль", icon: "person" },
  { key: "security", label: "Безопасность", icon: "shield" },
];

function NavEntry({ active, icon, label, onClick }: { active: boolean; icon: string; label: string; onClick: () => void }) {
  return (
    <button
      type="button"
      onClick={onClick}
      aria-current={active ? "page" : undefined}
      data-testid={`settings-nav-${label}`}
      className={cx(
        "flex w-full items-center gap-2.5 rounded-md px-2.5 py-2 text-left text-[13px] outline-none focus-visible:ring-2 focus-visible:ring-ring",
        active ? "bg-muted font-semibold text-foreground" : "text-muted-foreground hover:bg-muted/60 hover:text-foreground",
      )}
    >
      <Icon name={icon} className="!text-[18px]" />
      {label}
    </button>
  );
}

function LinkRow({ icon, title, description, onClick }: { icon: string; title: string; description: string; onClick: () => void }) {
  return (
    <button type="button" onClick={onClick} className="flex w-full items-center gap-3 rounded-lg p-2 text-left hover:bg-muted">
      <span className="flex size-10 items-center justify-center rounded-lg bg-muted text-muted-foreground">
        <Icon name={icon} className="!text-[20px]" />
      </span>
      <span className="min-w-0 flex-1">
        <span className="block text-[13px] font-semibold">{title}</span>
        <span className="block text-[12px] text-muted-foreground">{description}</span>
      </span>
      <Icon name="open_in_new" className="!text-[16px] text-muted-foreground" />
    </button>
  );
}

export function SupportSection({ onClose }: { onClose: () => void }) {
  return (
    <div data-testid="settings-support">
      <SectionHeader title="Поддержка" onClose={onClose} />
      <Stagger>
        <SettingsCard>
          <LinkRow
            icon="article"
            title="Что нового"
            description="Что изменилось в последних версиях приложения."
            onClick={() => void openLink(FIXED_LINKS.releaseNotes)}
          />
          <LinkRow
            icon="chat_bubble"
            title="Написать в поддержку"
            description="Ответим на почту в рабочие часы."
            onClick={() => void openLink(FIXED_LINKS.support)}
          />
        </SettingsCard>
        <div className="flex gap-4 px-1">
          <button type="button" className="text-[12px] text-muted-foreground hover:underline" onClick={() => void openLink(FIXED_LINKS.terms)}>
            Оферта
          </button>
          <button type="button" className="text-[12px] text-muted-foreground hover:underline" onClick={() => void openLink(FIXED_LINKS.privacy)}>
            Обработка персональных данных
          </button>
        </div>
      </Stagger>
    </div>
  );
}

export function SettingsDialog({ onClose, initialSection = "general" }: { onClose: () => void; initialSection?: SettingsSectionKey }) {
  const [section, setSection] = useState<SettingsSectionKey>(initialSection);
  return (
    <ModalFrame title="Настройки" width={940} height={620} maxW="95vw" maxH="90vh" onClose={onClose} testId="settings-dialog">
      <aside className="flex w-[240px] shrink-0 flex-col border-r border-border bg-muted/30 p-3">
        <nav aria-label="Разделы настроек" className="flex flex-col gap-0.5">
          {SETTINGS_SECTIONS.map((s) => (
            <NavEntry key={s.key} active={section === s.key} icon={s.icon} label={s.label} onClick={() => setSection(s.key)} />
          ))}
        </nav>
        <div className="my-3 h-px bg-border" />
        <NavEntry active={section === "support"} icon="support" label="Поддержка" onClick={() => setSection("support")} />
      </aside>
      <div className="min-w-0 flex-1 overflow-y-auto p-6" key={section}>
        {section === "general" && <GeneralSection onClose={onClose} />}
        {section === "profile" && <ProfileSettingsSection onClose={onClose} />}
        {section === "security" && <SecuritySection onClose={onClose} />}
        {section === "support" && <SupportSection onClose={onClose} />}
      </div>
    </ModalFrame>
  );
}
