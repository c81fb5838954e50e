// The shared page layer: everything both pages build on.
export * from "./bridge";
export * from "./types";
export * from "./backendApi";
export * from "./meetings";
export * from "./storage";
export * from "./store";
export * from "./crashReports";
export { ErrorBoundary } from "./ErrorBoundary";
export { Icon, Spinner } from "./Icon";
export { AnswerMarkdown, ChatMarkdown, KATEX_OPTIONS, prepareAnswerMarkdown, spaceAfterBold } from "./markdown/Markdown";
export { startPage, type StartPageOptions } from "./page";
