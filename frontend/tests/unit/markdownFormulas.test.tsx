// @vitest-environment jsdom
// The formula typesetter is loaded with the first formula drawn (its own file, so that this file's
// first render is the one that loads it).
import { cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { AnswerMarkdown } from "../../src/shared/markdown/Markdown";

afterEach(cleanup);

it("a text without a formula is drawn at once; one with a formula keeps its place unseen until typeset", async () => {
  const plain = render(<AnswerMarkdown text={"Цена 5 руб., **итог**"} />).container;
  expect(plain.querySelector(".tul-md-math-pending")).toBeNull();
  expect(plain.querySelector("strong")?.textContent).toBe("итог");

  const c = render(<AnswerMarkdown text={"Энергия $E = mc^2$ и\n\n$$\n\\int_0^1 x\\,dx\n$$"} />).container;
  const pending = Array.from(c.querySelectorAll(".tul-md-math-pending"));
  expect(pending.map((e) => e.textContent)).toEqual(["E = mc^2", "\\int_0^1 x\\,dx"]);
  expect(c.querySelector(".katex")).toBeNull();
  expect(c.textContent).toContain("Энергия");

  await waitFor(() => expect(c.querySelectorAll(".katex").length).toBe(2), { timeout: 10000 });
  expect(c.querySelector(".tul-md-math-pending")).toBeNull();
  expect(c.querySelector(".katex-display")).not.toBeNull();
});
