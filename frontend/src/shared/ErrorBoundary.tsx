// The fallback screen around each page's root: a drawing failure below it replaces the whole page
// by a plain screen with a reload button, drawn with inline styles so it needs no style sheet.
import { Component, type ErrorInfo, type ReactNode } from "react";

interface Props {
  children?: ReactNode;
  /// Replaces the page reload (tests).
  onReload?: () => void;
}

export class ErrorBoundary extends Component<Props, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("[ErrorBoundary] поймана ошибка рендера:", error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    const reload = this.props.onReload ?? (() => window.location.reload());
    return (
      <div
        role="alert"
        style={{
          position: "fixed",
          inset: 0,
          display: "flex",
          alignItems: "center",
          justifyContent: "center",
          background: "#fafafa",
          color: "#050a0f",
          fontFamily: '"Onest Variable", "Onest", system-ui, -apple-system, "Segoe UI", sans-serif',
          textAlign: "center",
          padding: 24,
        }}
      >
        <div style={{ maxWidth: 360 }}>
          <h1 style={{ fontSize: 18, fontWeight: 600, margin: "0 0 8px" }}>Что-то пошло не так</h1>
          <p style={{ fontSize: 14, opacity: 0.65, margin: "0 0 20px" }}>
            Произошла ошибка при загрузке. Перезапустите приложение или нажмите кнопку ниже.
          </p>
          <button
            type="button"
            onClick={reload}
            style={{
              height: 40,
              padding: "0 24px",
              borderRadius: 9999,
              border: "none",
              background: "#0247b9",
              color: "#fff",
              fontSize: 14,
              fontWeight: 500,
              cursor: "pointer",
            }}
          >
            Перезапустить
          </button>
        </div>
      </div>
    );
  }
}
