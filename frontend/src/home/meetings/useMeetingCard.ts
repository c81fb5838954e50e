// The data of a meeting's card: one load per route (the record, then its transcript and answers),
// the title polled while the back end still makes it, the summary made once when it is missing
// (retried on a passing failure) or on request, and the edits of title and summary saved with
// only the failed edit taken back.
import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { toast } from "sonner";
import { backendApi, parseSummary, type AssistantProfile, type MeetingRecord, type ParsedSummary } from "../../shared";
import { useAlive } from "../hooks";
import { pathSegment } from "../links";
import { useNavigate } from "../router";
import { errorText } from "../text";
import { cardReducer, initialCard, summaryFromReply } from "./cardState";
import { isNotFound, isTooShortForSummary, isTransientSummaryFailure, summaryFailureToast } from "./summary";

const TITLE_POLL_MS = 2500;
const TITLE_POLL_MAX = 8;
const SUMMARY_RETRY_MS = 1500;

function rawText(e: unknown): string {
  return typeof e === "string" ? e : e instanceof Error ? e.message : e && typeof e === "object" && "message" in e ? String((e as { message: unknown }).message) : "";
}

/// The profiles a summary can be made with, and the active one.
function useProfiles(alive: { current: boolean }) {
  const [profiles, setProfiles] = useState<AssistantProfile[]>([]);
  useEffect(() => {
    backendApi.listProfiles().then(
      (list) => alive.current && setProfiles(Array.isArray(list) ? list : []),
      () => {},
    );
  }, [alive]);
  const activeProfileId = (profiles.find((p) => p.is_active) ?? profiles[0])?.id ?? null;
  return { profiles, activeProfileId };
}

/// `onNewLoad` runs when the route loads another meeting (or the same one again).
export function useMeetingCard(id: string, navKey: number, onNewLoad: () => void) {
  const [s, dispatch] = useReducer(cardReducer, initialCard);
  // What the card shows now, for saves that answer after a newer edit.
  const shownRef = useRef(s);
  shownRef.current = s;
  const navigate = useNavigate();
  const alive = useAlive();
  const [titlePolling, setTitlePolling] = useState(false);
  const { profiles, activeProfileId } = useProfiles(alive);
  const activeProfileRef = useRef(activeProfileId);
  activeProfileRef.current = activeProfileId;
  const newLoad = useRef(onNewLoad);
  newLoad.current = onNewLoad;

  // One load of the route; everything started by an older load checks it and stops.
  const loadSeq = useRef(0);
  const autoSummaryDone = useRef(false);
  const retryTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const titlePollStop = useRef<() => void>(() => {});

  const generate = useCallback(
    async (auto: boolean, instruction = "", profileId?: string | null, attempt = 0) => {
      const seq = loadSeq.current;
      if (!id) return;
      if (auto && attempt === 0 && retryTimer.current) {
        clearTimeout(retryTimer.current);
        retryTimer.current = null;
      }
      dispatch({ type: "summaryStart" });
      try {
        // Called through the proxy directly: the back end answers the summary as a JSON text,
        // which must be parsed, not replaced by an empty object.
        const reply = await backendApi.meetingsApiRequest<{ summary?: unknown; remaining_today?: unknown }>(
          "POST",
          `/api/meetings/${pathSegment(id)}/regenerate-summary`,
          { initial: auto, instruction, profile_id: profileId !== undefined ? profileId : activeProfileRef.current },
        );
        if (!alive.current || seq !== loadSeq.current) return;
        const remaining = typeof reply?.remaining_today === "number" ? reply.remaining_today : null;
        const summary = summaryFromReply(reply?.summary);
        dispatch({ type: "summaryDone", summary, remaining });
      } catch (e) {
        if (!alive.current || seq !== loadSeq.current) return;
        const text = errorText(e, "");
        if (auto && isTransientSummaryFailure(rawText(e), attempt)) {
          console.warn(`[meeting] auto-summary transient failure; retry ${attempt + 1}:`, text);
          retryTimer.current = setTimeout(() => {
            retryTimer.current = null;
            void generate(auto, instruction, profileId, attempt + 1);
          }, SUMMARY_RETRY_MS);
          return;
        }
        dispatch({ type: "summaryFail" });
        if (auto) console.warn("[meeting] auto-summary failed:", text);
        else toast.error(summaryFailureToast(text));
      }
    },
    [id, alive],
  );

  const loadDetails = useCallback(
    async (titleMissing: boolean, summaryMissing: boolean) => {
      const seq = loadSeq.current;
      try {
        const [transcript, turns] = await Promise.all([backendApi.getTranscript(id), backendApi.getTurns(id)]);
        if (!alive.current || seq !== loadSeq.current) return;
        dispatch({ type: "detailsLoaded", transcript, turns });
        const tooShort = isTooShortForSummary(transcript);
        if (titleMissing && tooShort) titlePollStop.current();
        if (summaryMissing && !tooShort && !autoSummaryDone.current) {
          autoSummaryDone.current = true;
          void generate(true);
        }
      } catch (e) {
        if (!alive.current || seq !== loadSeq.current) return;
        console.warn("[meeting] transcript/turns load failed:", e);
        dispatch({ type: "detailsError" });
      }
    },
    [id, alive, generate],
  );

  const startTitlePoll = useCallback(() => {
    const seq = loadSeq.current;
    let attempt = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let stopped = false;
    const stop = () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      if (alive.current && seq === loadSeq.current) setTitlePolling(false);
    };
    titlePollStop.current = stop;
    setTitlePolling(true);
    const tick = async () => {
      attempt++;
      try {
        const m = await backendApi.getMeeting(id);
        if (stopped || seq !== loadSeq.current || !alive.current) return;
        if (typeof m?.title === "string" && m.title.trim()) {
          dispatch({ type: "setMeeting", meeting: m });
          return stop();
        }
      } catch (e) {
        console.warn("[meeting] title-poll getMeeting failed, attempt", attempt, e);
      }
      if (stopped || seq !== loadSeq.current) return;
      if (attempt >= TITLE_POLL_MAX) return stop();
      timer = setTimeout(() => void tick(), TITLE_POLL_MS);
    };
    timer = setTimeout(() => void tick(), TITLE_POLL_MS);
  }, [id, alive]);

  useEffect(() => {
    const seq = ++loadSeq.current;
    autoSummaryDone.current = false;
    if (!id) {
      dispatch({ type: "loadError", error: "Встреча не указана" });
      return;
    }
    dispatch({ type: "resetForLoad" });
    newLoad.current();
    void (async () => {
      let meeting: MeetingRecord;
      try {
        meeting = await backendApi.getMeeting(id);
      } catch (e) {
        if (!alive.current || seq !== loadSeq.current) return;
        const text = errorText(e, "Не удалось загрузить встречу");
        if (isNotFound(text)) navigate("/", { replace: true });
        else dispatch({ type: "loadError", error: text });
        return;
      }
      if (!alive.current || seq !== loadSeq.current) return;
      const summary = parseSummary(meeting);
      dispatch({ type: "meetingLoaded", meeting, summary });
      const titleMissing = !(typeof meeting.title === "string" && meeting.title.trim());
      if (titleMissing) startTitlePoll();
      void loadDetails(titleMissing, summary === null);
    })();
    return () => {
      loadSeq.current++;
      titlePollStop.current();
      titlePollStop.current = () => {};
      setTitlePolling(false);
    };
  }, [id, navKey, alive, navigate, loadDetails, startTitlePoll]);

  // A change of the meeting cancels a pending summary retry.
  useEffect(
    () => () => {
      if (retryTimer.current) clearTimeout(retryTimer.current);
      retryTimer.current = null;
    },
    [id],
  );

  const m = s.meeting;
  const shownTitle = typeof m?.title === "string" && m.title.trim() ? m.title : "Без названия";

  const saveTitle = async (text: string) => {
    if (!m || text === shownTitle) return;
    const old = m;
    const edited = { ...m, title: text };
    shownRef.current = { ...shownRef.current, meeting: edited };
    dispatch({ type: "setMeeting", meeting: edited });
    try {
      await backendApi.updateMeeting(id, { title: text });
      toast.success("Сохранено", { id: "meeting-saved", duration: 1500 });
    } catch (e) {
      console.error("[meeting] patch title:", e);
      // A newer edit (or a fresh record) shown meanwhile stays: only this edit is taken back.
      if (alive.current && shownRef.current.meeting === edited) dispatch({ type: "setMeeting", meeting: old });
      toast.error("Не удалось сохранить название");
    }
  };

  const patchSummary = async (next: ParsedSummary) => {
    if (next.kind !== "fixed") return;
    const old = shownRef.current.summary;
    shownRef.current = { ...shownRef.current, summary: next };
    dispatch({ type: "patchSummary", summary: next });
    const { kind: _kind, ...body } = next;
    try {
      await backendApi.updateMeeting(id, { summary: body });
      toast.success("Сохранено", { id: "meeting-saved", duration: 1500 });
    } catch (e) {
      console.error("[meeting] patch summary:", errorText(e, "PATCH failed"));
      // Every save sends the whole summary: a newer edit shown meanwhile carries this one and its
      // own save decides; only an edit still on screen is taken back.
      if (alive.current && old && shownRef.current.summary === next) dispatch({ type: "patchSummary", summary: old });
      toast.error("Не удалось сохранить сводку");
    }
  };

  /// The transcript and answers again, after their load failed.
  const retryDetails = () => {
    dispatch({ type: "detailsRetry" });
    void loadDetails(!m?.title?.trim(), !s.summary);
  };

  return { s, dispatch, shownTitle, titlePolling, profiles, activeProfileId, generate, retryDetails, saveTitle, patchSummary };
}
