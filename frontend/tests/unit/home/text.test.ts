import { describe, expect, it } from "vitest";
import { errorText, formatDuration, initials, isAuthFailure, signInErrorText, LOGIN_TIMEOUT } from "../../../src/home/text";

describe("errorText", () => {
  it.each([
    ["detail.message of a proxy 404", 'HTTP 404: {"detail": {"message": "Встреча не найдена"}}', "Встреча не найдена"],
    ["text detail", 'HTTP 422:{"detail":"Пустой вопрос."}  ', "Пустой вопрос."],
    ["top-level message", 'HTTP 500: {"message": "boom"}', "boom"],
    ["empty detail.message falls to detail? no: detail is an object, message next", 'HTTP 400: {"detail": {"message": ""}, "message": "top"}', "top"],
    ["non-JSON body stays whole", "HTTP 500: <html>Bad Gateway</html>", "HTTP 500: <html>Bad Gateway</html>"],
    ["numeric detail stays whole", 'HTTP 400: {"detail": 42}', 'HTTP 400: {"detail": 42}'],
    ["broken JSON stays whole", 'HTTP 400: {"detail": ', 'HTTP 400: {"detail": '],
    ["array body stays whole", "HTTP 400: [1]", "HTTP 400: [1]"],
    ["plain text", "network: connection refused", "network: connection refused"],
    ["text after the object is not the proxy form", 'HTTP 404: {"detail":"x"} trailing', 'HTTP 404: {"detail":"x"} trailing'],
  ])("%s", (_name, input, expected) => expect(errorText(input)).toBe(expected));

  it.each([
    [new Error("сломалось"), "сломалось"],
    [{ message: "из объекта" }, "из объекта"],
    [{ message: "" }, "Произошла ошибка"],
    [{ message: 5 }, "Произошла ошибка"],
    [null, "Произошла ошибка"],
    [42, "Произошла ошибка"],
  ])("non-text %#", (input, expected) => expect(errorText(input)).toBe(expected));

  it("uses the given fallback", () => expect(errorText(undefined, "Сервер недоступен")).toBe("Сервер недоступен"));
});

describe("initials", () => {
  it.each([
    ["Анна Петрова", "АП"],
    ["a b c", "AB"],
    ["a  b", "AB"],
    ["", "?"],
    [null, "?"],
    ["мария", "М"],
  ])("%s → %s", (name, expected) => expect(initials(name)).toBe(expected));
});

describe("formatDuration", () => {
  it.each([
    [59.6, "01:00"],
    [3600, "1:00:00"],
    [36000, "10:00:00"],
    [61, "01:01"],
    [0, "00:00"],
    [-5, "00:00"],
    [NaN, "00:00"],
    [Infinity, "00:00"],
    ["60", "00:00"],
    [null, "00:00"],
  ])("%s → %s", (s, expected) => expect(formatDuration(s)).toBe(expected));
});

describe("isAuthFailure", () => {
  it.each([
    ['HTTP 401: {"detail":"x"}', true],
    ["http 403: forbidden", true],
    ["refresh failed: 400", true],
    ["not authenticated", true],
    ["Session expired (no refresh token)", true],
    ["HTTP 500: oops", false],
    ["network: down", false],
  ])("%s → %s", (t, expected) => expect(isAuthFailure(t)).toBe(expected));
});

describe("signInErrorText", () => {
  it.each([
    [LOGIN_TIMEOUT, "Не удалось войти за 90 секунд. Закройте вкладку браузера и попробуйте снова."],
    ["TypeError: Cannot read properties of undefined (reading 'invoke')", "Сервис входа недоступен. Перезапустите приложение или обратитесь в поддержку."],
    ["user cancelled", "Вход отменён. Нажмите «Войти», чтобы попробовать снова."],
    ["network unreachable", "Проблема с сетью. Проверьте интернет и попробуйте снова."],
    ["bind: ADDRESS IN USE", "Не удалось запустить локальный сервер входа. Закройте другие приложения и попробуйте снова."],
    ["не удалось сохранить вход: locked", "Не удалось сохранить вход в хранилище ключей. Перезапустите приложение; если повторится — обратитесь в поддержку."],
    ["token endpoint 400: bad", "Сервер входа отклонил запрос. Попробуйте снова или обратитесь в поддержку."],
    ["login timeout (120 s)", "Не удалось войти: login timeout (120 s)"],
    ["state mismatch — possible CSRF", "Не удалось войти: state mismatch — possible CSRF"],
  ])("%s", (raw, expected) => expect(signInErrorText(raw)).toBe(expected));

  it("hides addresses and paths and keeps 120 characters", () => {
    const shown = signInErrorText("redirect to https://id.example.ru/cb?code=SECRET failed reading /home/anna/.config/x 'q' " + "x".repeat(200));
    expect(shown).toMatch(/^Не удалось войти: redirect to \[url\] failed reading \[path\] 'q' x+$/);
    expect(shown).not.toContain("SECRET");
    expect(shown).not.toContain("anna");
    expect(shown.length).toBe("Не удалось войти: ".length + 120);
  });
});
