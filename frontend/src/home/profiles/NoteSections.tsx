// The summary sections of a profile: titled rows with hints, reordered by their drag handle only.
import { closestCenter, DndContext, KeyboardSensor, PointerSensor, useSensor, useSensors, type DragEndEvent } from "@dnd-kit/core";
import { arrayMove, SortableContext, sortableKeyboardCoordinates, useSortable, verticalListSortingStrategy } from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import { useState } from "react";
import { Button, ConfirmDialog, Icon, IconButton } from "../settings/dialogUi";
import { DEFAULT_NOTE_SECTIONS, MAX_NOTE_SECTIONS, sectionsToSend, type NoteSection } from "./model";

export interface SectionRow extends NoteSection {
  key: string;
}

// Local row keys, page-wide, never sent.
let nextKey = 1;
export function withKeys(sections: NoteSection[] | null): SectionRow[] {
  return (sections ?? []).map((s) => ({ ...s, key: "n" + nextKey++ }));
}

const fieldClass = "w-full text-foreground rounded-md border border-transparent bg-transparent px-2 py-1 outline-none hover:border-border focus:border-input focus:bg-background";

function NoteSectionRow({
  row,
  onChange,
  onDelete,
}: {
  row: SectionRow;
  onChange: (row: SectionRow) => void;
  onDelete: () => void;
}) {
  const { attributes, listeners, setNodeRef, setActivatorNodeRef, transform, transition, isDragging } = useSortable({ id: row.key });
  return (
    <li
      ref={setNodeRef}
      data-testid="note-section"
      style={{ transform: CSS.Translate.toString(transform), transition }}
      className={`flex items-start gap-1 rounded-lg border border-border bg-card p-1.5 ${isDragging ? "z-10 shadow-lg" : ""}`}
    >
      <button
        type="button"
        ref={setActivatorNodeRef}
        {...attributes}
        {...listeners}
        aria-label="Перетащить раздел"
        className="mt-1 inline-flex size-7 shrink-0 cursor-grab touch-none items-center justify-center rounded-md text-muted-foreground hover:bg-muted"
      >
        <Icon name="drag_indicator" className="!text-[18px]" />
      </button>
      <div className="min-w-0 flex-1">
        <input
          className={`${fieldClass} text-[13px] font-semibold`}
          placeholder="Название раздела"
          aria-label="Название раздела"
          value={row.title}
          onChange={(e) => onChange({ ...row, title: e.target.value })}
        />
        <input
          className={`${fieldClass} text-[12px] text-muted-foreground`}
          placeholder="Что собирать в этот раздел"
          aria-label="Что собирать в этот раздел"
          value={row.hint}
          onChange={(e) => onChange({ ...row, hint: e.target.value })}
        />
      </div>
      <IconButton icon="delete" label="Удалить раздел" onClick={onDelete} className="hover:!text-destructive" />
    </li>
  );
}

export function NoteSectionsEditor({
  initial,
  onSections,
}: {
  initial: NoteSection[] | null;
  onSections: (sections: NoteSection[]) => void;
}) {
  const [rows, setRows] = useState<SectionRow[]>(() => withKeys(initial));
  const [hadTemplate, setHadTemplate] = useState(initial != null);
  const [confirming, setConfirming] = useState<SectionRow | null>(null);
  const sensors = useSensors(useSensor(PointerSensor), useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }));

  const replace = (next: SectionRow[]) => {
    setRows(next);
    onSections(sectionsToSend(next));
  };

  function add() {
    if (rows.length >= MAX_NOTE_SECTIONS) return;
    if (rows.length === 0 && !hadTemplate) {
      setHadTemplate(true);
      replace(withKeys(DEFAULT_NOTE_SECTIONS));
    } else replace([...rows, ...withKeys([{ title: "", hint: "" }])]);
  }

  function onDragEnd(e: DragEndEvent) {
    if (!e.over || e.active.id === e.over.id) return;
    const from = rows.findIndex((r) => r.key === e.active.id);
    const to = rows.findIndex((r) => r.key === e.over!.id);
    if (from >= 0 && to >= 0) replace(arrayMove(rows, from, to));
  }

  const full = rows.length >= MAX_NOTE_SECTIONS;
  return (
    <div data-testid="note-sections">
      <DndContext
        sensors={sensors}
        collisionDetection={closestCenter}
        onDragEnd={onDragEnd}
        modifiers={[({ transform }) => ({ ...transform, x: 0 })]}
      >
        <SortableContext items={rows.map((r) => r.key)} strategy={verticalListSortingStrategy}>
          <ul className="mb-3 space-y-1.5">
            {rows.map((r) => (
              <NoteSectionRow
                key={r.key}
                row={r}
                onChange={(next) => replace(rows.map((x) => (x.key === r.key ? next : x)))}
                onDelete={() => setConfirming(r)}
              />
            ))}
          </ul>
        </SortableContext>
      </DndContext>
      <div className="flex items-center gap-3">
        <Button size="sm" disabled={full} onClick={add} data-testid="add-section">
          <Icon name="add" className="!text-[16px]" />
          Добавить раздел
        </Button>
        {full && <span className="text-[12px] text-muted-foreground">Максимум {MAX_NOTE_SECTIONS} разделов</span>}
      </div>
      <ConfirmDialog
        open={confirming != null}
        onOpenChange={(o) => !o && setConfirming(null)}
        title="Удалить раздел?"
        text={`Раздел «${confirming?.title || "Без названия"}» пропадёт из шаблона итога. Вернуть не получится.`}
        confirm="Удалить"
        destructive
        onConfirm={() => {
          if (confirming) replace(rows.filter((r) => r.key !== confirming.key));
          setConfirming(null);
        }}
      />
    </div>
  );
}
