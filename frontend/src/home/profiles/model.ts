// Assistant profiles as the dialog edits them: the record, summary sections and the templates.

export interface NoteSection {
  title: string;
  hint: string;
}

export interface Profile {
  id: string;
  name: string;
  prompt: string;
  notes_template: NoteSection[] | null;
  is_auto: boolean;
  is_default: boolean;
  is_active: boolean;
  sort_order: number;
}

export type ProfilePatch = Partial<Pick<Profile, "name" | "prompt" | "notes_template">>;

export const MAX_PROMPT_CHARS = 20_000;
export const MAX_NOTE_SECTIONS = 12;
export const SAVE_PAUSE_MS = 500;

export const DEFAULT_NOTE_SECTIONS: NoteSection[] = [
  { title: "Главное", hint: "Ключевые моменты разговора" },
  { title: "Обсудили", hint: "О чём говорили" },
  { title: "Решения", hint: "К чему пришли" },
  { title: "Задачи", hint: "Кто что делает и к какому сроку" },
  { title: "Открытые вопросы", hint: "Что осталось без ответа" },
];

export interface ProfileTemplate {
  name: string;
  description: string;
  icon: string;
  prompt: string;
  sections: NoteSection[];
}

const s = (title: string, hint: string): NoteSection => ({ title, hint });

export const PROFILE_TEMPLATES: ProfileTemplate[] = [
  {
    name: "Продажи",
    description: "Для звонков и встреч с клиентами — подскажет вопросы и поможет ответить на возражения.",
    icon: "shopping_bag",
    prompt:
      "Ты помогаешь в продажах — на звонке или встрече с клиентом, в B2B или B2C. Подсказывай вопросы для выявления потребности, ответы на возражения и веди к следующему шагу (покупка, договор, оплата). Кратко и по делу. Цены и условия — только из базы знаний, не выдумывай.",
    sections: [
      s("Задачи", "Что пообещали сделать после встречи"),
      s("Договорённости", "К чему пришли"),
      s("Возражения", "Сомнения клиента и ответы"),
      s("Следующий шаг", "Дата и действие по сделке"),
    ],
  },
  {
    name: "Подбор персонала",
    description: "Для собеседований с кандидатами — подскажет вопросы и поможет оценить ответы.",
    icon: "work",
    prompt:
      "Ты помогаешь проводить собеседование с кандидатом на любую роль. Подсказывай уточняющие и поведенческие вопросы, помогай оценивать ответы по компетенциям, отмечай сильные стороны и риски. Будь нейтрален и непредвзят.",
    sections: [
      s("Вопросы", "Что спросить по компетенциям"),
      s("Сильные стороны", "Где кандидат убедителен"),
      s("Риски", "Что насторожило"),
      s("Вывод", "Рекомендация по кандидату"),
    ],
  },
  {
    name: "Командная встреча",
    description: "Для рабочих встреч — соберёт задачи и решения, чтобы ничего не потерять.",
    icon: "videocam",
    prompt:
      "Ты помогаешь вести рабочую встречу — планёрку, статус, ретро или обсуждение. Следи за повесткой, подсказывай уточнения, выделяй решения и задачи с ответственными и сроками.",
    sections: [s("Решения", "Что решили"), s("Задачи", "Кто что делает и к какому сроку"), s("Открытые вопросы", "Что осталось обсудить")],
  },
  {
    name: "Поиск работы",
    description: "Когда вы сами проходите собеседование — подскажет, как отвечать спокойно и по делу.",
    icon: "school",
    prompt:
      "Ты помогаешь человеку на собеседовании при поиске работы — на любую позицию. Подсказывай, как выстроить ответ (ситуация — действия — результат), сильные формулировки и какие вопросы задать работодателю. Опирайся на резюме из базы знаний.",
    sections: [
      s("Вопросы и ответы", "Что спросили и как ответить"),
      s("Мои сильные стороны", "Что подчеркнуть"),
      s("Вопросы работодателю", "Что уточнить о роли"),
    ],
  },
  {
    name: "Лекция",
    description: "Для лекций, вебинаров и уроков — поможет уловить главное и записать суть.",
    icon: "menu_book",
    prompt:
      "Ты помогаешь слушателю лекции, вебинара или урока. Выделяй ключевые идеи, термины и определения, подсказывай вопросы выступающему.",
    sections: [s("Ключевые идеи", "Главные мысли"), s("Термины", "Новые понятия и определения"), s("Вопросы", "Что уточнить у лектора")],
  },
  {
    name: "Экзамен",
    description: "Для устного экзамена или зачёта по любому предмету — быстро подскажет суть ответа.",
    icon: "assignment_turned_in",
    prompt:
      "Ты помогаешь на устном экзамене или зачёте по любому предмету. Быстро подсказывай суть ответа на вопрос, ключевые понятия и факты. Коротко и точно.",
    sections: [s("Вопрос", "Что спросили"), s("Суть ответа", "Главное по теме"), s("Что повторить", "Слабые места")],
  },
  {
    name: "Поддержка",
    description: "Для общения с клиентами — поможет отвечать спокойно и по шагам.",
    icon: "support",
    prompt:
      "Ты помогаешь в поддержке клиентов — в разговоре по телефону или вживую. Держи спокойный тон, давай пошаговые инструкции, уточняй детали до решения. Опирайся на базу знаний продукта или услуги.",
    sections: [s("Проблема", "Что не работает у клиента"), s("Решение", "Что предложили"), s("Дальнейшие шаги", "Что делать дальше")],
  },
];

/// The sections the back end gets: blank titles left out, titles trimmed, hints as typed.
export function sectionsToSend(rows: NoteSection[]): NoteSection[] {
  return rows.filter((r) => r.title.trim() !== "").map((r) => ({ title: r.title.trim(), hint: r.hint }));
}

/// The records the back end returns, read defensively: a stored template may arrive as JSON text.
export function toProfile(raw: unknown): Profile {
  const r = (raw ?? {}) as Record<string, unknown>;
  let notes: unknown = r.notes_template;
  if (typeof notes === "string") {
    try {
      notes = notes.trim() ? JSON.parse(notes) : null;
    } catch {
      notes = null;
    }
  }
  const sections = Array.isArray(notes)
    ? notes
        .filter((n): n is Record<string, unknown> => !!n && typeof n === "object")
        .map((n) => ({ title: String(n.title ?? ""), hint: String(n.hint ?? "") }))
    : null;
  return {
    id: String(r.id ?? ""),
    name: String(r.name ?? ""),
    prompt: String(r.prompt ?? ""),
    notes_template: sections,
    is_auto: r.is_auto === true,
    is_default: r.is_default === true,
    is_active: r.is_active === true,
    sort_order: typeof r.sort_order === "number" ? r.sort_order : 0,
  };
}

/// Puts an item back where it stood (at the end when its place is unknown) unless it is there already.
export function restoreAt<T>(list: T[], item: T, index: number | null, same: (a: T) => boolean): T[] {
  if (list.some(same)) return list;
  const next = list.slice();
  if (index == null || index < 0 || index > next.length) next.push(item);
  else next.splice(index, 0, item);
  return next;
}
