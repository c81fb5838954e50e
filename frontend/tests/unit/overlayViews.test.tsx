// @vitest-environment jsdom
import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { OverlayPanel, TranscriptView } from "../../src/overlay/OverlayPanel";
import type { TranscriptRow } from "../../src/overlay/transcript";
import { StreamingText, TipProvider } from "../../src/overlay/widgets";

afterEach(cleanup);

describe("StreamingText", () => {
  it("keeps the words already shown when text is appended; only new words are new elements", () => {
    const { container, rerender } = render(<StreamingText text="**Итог**: цена" />);
    const before = [...container.querySelectorAll(".tul-word")];
    expect(before.map((w) => w.textContent)).toEqual(["Итог", ":", "цена"]);
    rerender(<StreamingText text="**Итог**: цена согласована" />);
    const after = [...container.querySelectorAll(".tul-word")];
    expect(after.map((w) => w.textContent)).toEqual(["Итог", ":", "цена", "согласована"]);
    before.forEach((node, i) => expect(after[i]).toBe(node));
  });

  it("renders no raw HTML and no links from streamed text", () => {
    const { container } = render(<StreamingText text={'<img src=x onerror="window.__pwned=1"> [жми](javascript:alert(1))'} />);
    expect(container.querySelector("img, a, script")).toBeNull();
    expect(container.textContent).toContain("<img src=x");
    expect(container.querySelector(".tul-md-a")?.textContent).toBe("жми");
  });
});

describe("TranscriptView", () => {
  const row = (i: number, over: Partial<TranscriptRow> = {}): TranscriptRow => ({
    id: String(i),
    who: i % 2 ? "M" : "K",
    time: "00:01",
    text: `реплика ${i}`,
    partial: false,
    confirmedText: `реплика ${i}`,
    ...over,
  });

  it("shows the empty state without rows", () => {
    const { container } = render(<TranscriptView rows={[]} />);
    expect(container.textContent).toBe("graphic_eqНачните разговор, и здесь появитсяживой транскрипт.");
  });

  it("folds all but the last 120 rows under the note", () => {
    const rows = Array.from({ length: 121 }, (_, i) => row(i));
    const { container } = render(<TipProvider><TranscriptView rows={rows} /></TipProvider>);
    expect(container.querySelectorAll("[data-testid=transcript-row]").length).toBe(120);
    expect(container.querySelector(".tul-folded")?.textContent).toBe("ранние реплики свёрнуты · полностью — в карточке встречи");
    expect(container.querySelector("[data-testid=transcript-row]")?.textContent).toContain("реплика 1");
  });

  it("draws a partial row's provisional words apart, with the caret", () => {
    const { container } = render(
      <TipProvider>
      <TranscriptView
        rows={[
          row(1, { partial: true, text: "Да, давайте начнём", confirmedText: "Да, давайте" }),
          row(2, { partial: true, text: "другой текст", confirmedText: "иначе" }),
          row(3, { who: "K", speakerNo: 2 }),
        ]}
      />
      </TipProvider>,
    );
    const [first, second, third] = container.querySelectorAll("[data-testid=transcript-row]");
    expect(first.querySelector(".tul-provisional")?.textContent).toBe(" начнём");
    expect(first.querySelector(".tul-caret")).not.toBeNull();
    expect(second.querySelector(".tul-bubble.is-dim")?.textContent).toBe("другой текст");
    expect(third.querySelector(".tul-row-who")?.textContent).toBe("Собеседник 2");
  });
});

describe("OverlayPanel", () => {
  const noop = () => {};
  const base = {
    running: true,
    muted: false,
    sysMuted: true,
    elapsedSec: 3725,
    view: "suggestions" as const,
    smart: false,
    alwaysOnTop: false,
    screenshots: false,
    onMuteToggle: noop,
    onSysMuteToggle: noop,
    onRunToggle: noop,
    onViewChange: noop,
    onSmartChange: noop,
    onAlwaysOnTop: noop,
    onScreenshotsChange: noop,
    onStealthChange: noop,
    onAction: noop,
    onAsk: noop,
    onSettings: noop,
    onClearContext: noop,
    onEndMeeting: noop,
    onDragMouseDown: noop,
  };

  it("labels the controls by their state and shows the timer with hours", () => {
    const { getByTestId } = render(<OverlayPanel {...base} />);
    expect(getByTestId("overlay-timer").textContent).toBe("1:02:05");
    expect(getByTestId("overlay-timer").getAttribute("aria-label")).toBe("1:02:05, Поставить захват на паузу");
    expect(getByTestId("overlay-mic").getAttribute("aria-label")).toBe("Выключить микрофон");
    expect(getByTestId("overlay-sys").getAttribute("aria-label")).toBe("Включить системный звук");
    expect(getByTestId("overlay-sys").textContent).toBe("volume_off");
  });

  it("a notice without an action has no button; an error can be closed", () => {
    const onErrorDismiss = vi.fn();
    const { getByTestId, queryByTestId, getByLabelText } = render(
      <OverlayPanel {...base} notice="Настраиваю звук, секунду" error={"Строка 1\nСтрока 2"} onErrorDismiss={onErrorDismiss} />,
    );
    expect(getByTestId("overlay-notice").getAttribute("role")).toBe("status");
    expect(queryByTestId("notice-action")).toBeNull();
    expect(getByTestId("overlay-error").getAttribute("role")).toBe("alert");
    fireEvent.click(getByLabelText("Закрыть сообщение об ошибке"));
    expect(onErrorDismiss).toHaveBeenCalledTimes(1);
  });

  it("moves between the tabs with the arrow, Home and End keys", () => {
    const onViewChange = vi.fn();
    const { getByTestId } = render(<OverlayPanel {...base} onViewChange={onViewChange} />);
    const chat = getByTestId("overlay-tab-suggestions");
    expect(chat.getAttribute("tabindex")).toBe("0");
    expect(getByTestId("overlay-tab-transcript").getAttribute("tabindex")).toBe("-1");
    fireEvent.keyDown(chat, { key: "ArrowRight" });
    fireEvent.keyDown(chat, { key: "ArrowLeft" });
    fireEvent.keyDown(chat, { key: "End" });
    fireEvent.keyDown(chat, { key: "Home" });
    expect(onViewChange.mock.calls.map((c) => c[0])).toEqual(["transcript", "transcript", "transcript", "suggestions"]);
    expect(document.activeElement).toBe(chat);
  });

  it("sends a trimmed question on Enter and keeps Shift+Enter for a new line", () => {
    const onAsk = vi.fn();
    const { getByTestId } = render(<OverlayPanel {...base} onAsk={onAsk} />);
    const input = getByTestId("ask-input") as HTMLTextAreaElement;
    expect((getByTestId("ask-send") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(input, { target: { value: "  Что дальше?  " } });
    fireEvent.keyDown(input, { key: "Enter", shiftKey: true });
    expect(onAsk).not.toHaveBeenCalled();
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onAsk).toHaveBeenCalledWith("Что дальше?");
    expect(input.value).toBe("");
  });
});
