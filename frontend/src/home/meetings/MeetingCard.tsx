// The page at "/meetings/:id": a finished meeting with its summary, transcript and the answers
// given during it; editing, regeneration, e-mail, resume and questions about the meeting. The data
// comes from useMeetingCard, the resume button from useResume, the tabs from CardTabs.

import { useState } from "react";
import { useUserTimeZone } from "../account";
import { useAuth } from "../auth";
import { Bars, HoverHint, StartButton } from "../homeUi";
import { HomeTitleBar } from "../titleBar";
import { AskMeetingDialog } from "./AskMeetingDialog";
import { RegenerateSummaryDialog, SendByEmailDialog } from "./cardDialogs";
import { AskBar, CardTabs } from "./CardTabs";
import { useMeetingCard } from "./useMeetingCard";
import { useResume } from "./useResume";

export function MeetingCard({ id, navKey }: { id: string; navKey: number }) {
  const zone = useUserTimeZone();
  const { user } = useAuth();
  const [emailOpen, setEmailOpen] = useState(false);
  const [askText, setAskText] = useState("");
  const [pendingQuestion, setPendingQuestion] = useState<string | null>(null);
  const [askHistory, setAskHistory] = useState(false);
  const [transcriptQuery, setTranscriptQuery] = useState("");
  const card = useMeetingCard(id, navKey, () => {
    setTranscriptQuery("");
    setAskText("");
    setPendingQuestion(null);
    setAskHistory(false);
  });
  const { s, dispatch } = card;
  const m = s.meeting;
  const resume = useResume(id, m);
  const detailsReady = s.detailsLoad === "ready";

  const resumeButton = s.load === "ready" && m && (
    <HoverHint label={resume.hint} side="bottom" align="end">
      <StartButton
        testId="resume-meeting"
        label={resume.label}
        ariaLabel={resume.ariaLabel}
        disabled={resume.disabled}
        busy={resume.busy}
        onClick={() => void resume.resume()}
      />
    </HoverHint>
  );

  const submitAsk = () => {
    const t = askText.trim();
    if (!t) return;
    setAskText("");
    setPendingQuestion(t);
    dispatch({ type: "setAsk", open: true });
  };

  let content;
  if (s.load === "loading")
    content = (
      <div role="status" aria-label="Загрузка встречи" className="flex flex-col gap-4">
        <div className="h-3 w-40 animate-pulse rounded bg-muted" />
        <div className="h-7 w-2/3 animate-pulse rounded bg-muted" />
        <div className="h-8 w-72 animate-pulse rounded bg-muted" />
        <Bars label="" widths={[40, 100, 88, 94, 60, 80]} />
      </div>
    );
  else if (s.load === "error")
    content = (
      <div className="py-16 text-center" data-testid="card-error">
        <p className="text-[15px] font-medium">Не удалось открыть встречу</p>
        <p className="mt-1 text-[12px] text-muted-foreground">{s.loadError ?? "Неизвестная ошибка"}</p>
      </div>
    );
  else
    content = <CardTabs card={card} zone={zone} query={transcriptQuery} onQueryChange={setTranscriptQuery} onEmail={() => setEmailOpen(true)} />;

  return (
    <div className="flex h-screen flex-col" data-testid="meeting-card">
      <HomeTitleBar title="Встреча" primaryAction={resumeButton || undefined} />
      <main className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto max-w-[792px] px-8 py-6">{content}</div>
      </main>
      {s.load === "ready" && (
        <div className="shrink-0 border-t border-border bg-background px-8 py-3">
          <AskBar
            askText={askText}
            setAskText={setAskText}
            askHistory={askHistory}
            onOpenAsk={() => dispatch({ type: "setAsk", open: true })}
            submitAsk={submitAsk}
          />
        </div>
      )}
      <AskMeetingDialog
        meetingId={id}
        open={s.askOpen}
        onOpenChange={(v) => dispatch({ type: "setAsk", open: v })}
        initialQuestion={pendingQuestion}
        onInitialConsumed={() => setPendingQuestion(null)}
        onHistoryChange={setAskHistory}
      />
      <RegenerateSummaryDialog
        open={s.regenerateOpen}
        onOpenChange={(v) => dispatch({ type: "setRegenerate", open: v })}
        busy={s.summaryBusy}
        profiles={card.profiles}
        activeProfileId={card.activeProfileId}
        onSubmit={(instruction, profileId) => {
          dispatch({ type: "setRegenerate", open: false });
          void card.generate(false, instruction, profileId);
        }}
      />
      <SendByEmailDialog
        meetingId={id}
        open={emailOpen}
        onOpenChange={setEmailOpen}
        accountEmail={typeof user?.email === "string" ? user.email : ""}
        exists={{ summary: !!s.summary, transcript: detailsReady && s.transcript.length > 0, chat: detailsReady && s.turns.length > 0 }}
      />
    </div>
  );
}
