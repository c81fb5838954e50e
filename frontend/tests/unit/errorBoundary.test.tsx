// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { ErrorBoundary } from "../../src/shared/ErrorBoundary";

afterEach(cleanup);

function Broken(): never {
  throw new Error("render failed");
}

it("replaces a page whose drawing failed by the fallback screen, whose button reloads", () => {
  const logged = vi.spyOn(console, "error").mockImplementation(() => {});
  const reload = vi.fn();
  render(
    <ErrorBoundary onReload={reload}>
      <p>до</p>
      <Broken />
    </ErrorBoundary>,
  );
  expect(screen.queryByText("до")).toBeNull();
  expect(screen.getByRole("heading").textContent).toBe("Что-то пошло не так");
  screen.getByText("Произошла ошибка при загрузке. Перезапустите приложение или нажмите кнопку ниже.");
  fireEvent.click(screen.getByRole("button", { name: "Перезапустить" }));
  expect(reload).toHaveBeenCalledTimes(1);
  expect(logged.mock.calls.some((c) => c[0] === "[ErrorBoundary] поймана ошибка рендера:")).toBe(true);
  logged.mockRestore();
});

it("draws its children while nothing fails", () => {
  render(
    <ErrorBoundary>
      <p>страница</p>
    </ErrorBoundary>,
  );
  screen.getByText("страница");
});
