// The root of the home window: sign-in state, the fragment router, the listeners that turn the
// application's events into navigation, and the toaster.

import * as Tooltip from "@radix-ui/react-tooltip";
import { useEffect, useRef, type MutableRefObject } from "react";
import { useEvent } from "./hooks";
import { backendApi, type QuickSettings } from "../shared";
import { AuthProvider, useAuth, type AuthStatus } from "./auth";
import { HomePage } from "./HomePage";
import { MeetingCard } from "./meetings/MeetingCard";
import { flushDeletions } from "./pendingDeletions";
import { meetingRoute } from "./links";
import { requestFromEventPayload, requestOpenSettings } from "./settings/openSettings";
import { HashRouter, matchMeetingRoute, useRouter } from "./router";
import { SignInScreen } from "./SignInScreen";
import { applyThemeMode } from "./theme";
import { AppToaster, Spinner } from "./homeUi";

function useStatusRef(): MutableRefObject<AuthStatus> {
  const { status } = useAuth();
  const ref = useRef(status);
  ref.current = status;
  return ref;
}

function OpenMeetingListener() {
  const status = useStatusRef();
  const { navigate } = useRouter();
  useEvent<unknown>(
    backendApi.onOpenMeeting,
    (id) => {
      if (typeof id !== "string" || id === "" || status.current !== "authed") return;
      try {
        navigate(meetingRoute(id));
      } catch (e) {
        console.warn("[home] open-meeting:", e);
      }
    },
    (e) => console.error("[home] open-meeting listen failed:", e),
  );
  return null;
}

function OpenSettingsListener() {
  const status = useStatusRef();
  const { navigate } = useRouter();
  useEvent<unknown>(
    backendApi.onOpenSettings,
    (payload) => {
      if (status.current !== "authed") return;
      navigate("/");
      requestOpenSettings(requestFromEventPayload(payload));
    },
    (e) => console.error("[home] open-settings listen failed:", e),
  );
  return null;
}

/// Before the application quits, deletions still waiting out their undo time are sent; the exit
/// waits for the answer (or gives up after a few seconds).
function ExitListener() {
  useEvent<unknown>(
    (h) => backendApi.onAppExiting(h),
    () =>
      void flushDeletions()
        .catch((e) => console.error("[home] deletions before exit:", e))
        .then(() => backendApi.exitReady())
        .catch((e) => console.error("[home] exit_ready failed:", e)),
    (e) => console.error("[home] app-exiting listen failed:", e),
  );
  return null;
}

function ThemeFollower() {
  useEvent<QuickSettings>(
    (h) => backendApi.onQuickSettingsChanged(h),
    (s) => applyThemeMode(s.theme),
    (e) => console.error("theme sync listen failed:", e),
  );
  return null;
}

function HomeRoutes() {
  const { status } = useAuth();
  const { path, key } = useRouter();
  useEffect(() => {
    if (status === "loading") return;
    backendApi.setHomeResizable(status !== "anon").catch((e) => console.warn("[home] home_set_resizable failed:", e));
  }, [status]);
  if (status === "loading")
    return (
      <div className="flex h-screen items-center justify-center">
        <Spinner />
      </div>
    );
  if (status === "anon") return <SignInScreen />;
  const meetingId = matchMeetingRoute(path);
  if (meetingId !== null) return <MeetingCard id={meetingId} navKey={key} />;
  return <HomePage />;
}

export function HomeApp() {
  return (
    <AuthProvider>
      <Tooltip.Provider delayDuration={500}>
        <HashRouter>
          <OpenMeetingListener />
          <OpenSettingsListener />
          <ThemeFollower />
          <ExitListener />
          <HomeRoutes />
        </HashRouter>
        <AppToaster />
      </Tooltip.Provider>
    </AuthProvider>
  );
}
