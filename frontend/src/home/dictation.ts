// The ask dialog's dictation state: the text in the input when dictation began, the live preview,
// and how the recognised words are added when it ends.

export type DictationPhase = "idle" | "listening" | "stopping" | "error";

export interface DictationState {
  phase: DictationPhase;
  snapshot: string;
  preview: string;
  error: string | null;
}

export type DictationAction =
  | { type: "started"; snapshot?: string }
  | { type: "preview"; text: string }
  | { type: "stop-requested" }
  | { type: "completed"; recognized: string }
  | { type: "cancelled" }
  | { type: "failed"; error: string };

export function idleState(snapshot: string): DictationState {
  return { phase: "idle", snapshot, preview: "", error: null };
}

export function appendRecognized(snapshot: string, recognized: string): string {
  const words = recognized.trim().replace(/\s+/g, " ");
  if (!words) return snapshot;
  const head = snapshot.replace(/\s+$/, "");
  return head ? `${head} ${words}` : words;
}

export function dictationReducer(state: DictationState, action: DictationAction): DictationState {
  switch (action.type) {
    case "started":
      // A new dictation starts over the given input; a status event keeps the snapshot.
      return { ...state, snapshot: action.snapshot ?? state.snapshot, phase: "listening", preview: "", error: null };
    case "preview":
      return { ...state, preview: action.text };
    case "stop-requested":
      return { ...state, phase: "stopping" };
    case "completed":
      return idleState(appendRecognized(state.snapshot, action.recognized));
    case "cancelled":
      return idleState(state.snapshot);
    case "failed":
      return { ...idleState(state.snapshot), phase: "error", error: action.error };
  }
}

/// The conversation as copied: "Вопрос: …" and "Ответ: …" blocks separated by an empty line.
export function conversationText(messages: { role: "user" | "assistant"; text: string; loading?: boolean }[]): string {
  return messages
    .filter((m) => !m.loading)
    .map((m) => (m.role === "user" ? "Вопрос: " : "Ответ: ") + m.text)
    .join("\n\n");
}
