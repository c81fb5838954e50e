// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { requestOpenSettings, takeOpenSettingsRequest, useOpenSettingsRequests, type OpenSettingsRequest } from "../../../src/home/settings/openSettings";

afterEach(() => {
  cleanup();
  takeOpenSettingsRequest();
});

type Opened = [string, OpenSettingsRequest];

function Menu({ name, opened }: { name: string; opened: Opened[] }) {
  useOpenSettingsRequests((r) => opened.push([name, r]));
  return null;
}

// A page whose account menu belongs to the page shown, like the meeting card's and the meetings
// page's; `ask` does what the application's "open-settings" does: bring "/" up, then ask.
function Pages({ opened, ask }: { opened: Opened[]; ask: { run?: (r: OpenSettingsRequest) => void } }) {
  const [page, setPage] = useState<"card" | "home">("card");
  ask.run = (r) => {
    setPage("home");
    requestOpenSettings(r);
  };
  return page === "card" ? <Menu key="card" name="card" opened={opened} /> : <Menu key="home" name="home" opened={opened} />;
}

describe("settings requests across a change of page", () => {
  it("a request that also changes the page opens the settings in the new page's menu", () => {
    const opened: Opened[] = [];
    const ask: { run?: (r: OpenSettingsRequest) => void } = {};
    render(<Pages opened={opened} ask={ask} />);
    act(() => ask.run!({ returnToMeeting: true }));
    expect(opened).toEqual([["home", { returnToMeeting: true }]]);
    expect(takeOpenSettingsRequest()).toBeNull();
  });

  it("a menu that stays opens each request once; the queue is empty after", () => {
    const opened: Opened[] = [];
    render(<Menu name="home" opened={opened} />);
    act(() => requestOpenSettings());
    act(() => requestOpenSettings({ returnToMeeting: true }));
    expect(opened).toEqual([
      ["home", { returnToMeeting: false }],
      ["home", { returnToMeeting: true }],
    ]);
    expect(takeOpenSettingsRequest()).toBeNull();
  });

  it("requests made before any menu mounts: the mounting menu opens the last one", () => {
    const opened: Opened[] = [];
    requestOpenSettings({ returnToMeeting: true });
    requestOpenSettings({ returnToMeeting: false });
    render(<Menu name="home" opened={opened} />);
    expect(opened).toEqual([["home", { returnToMeeting: false }]]);
  });
});
