import { useEffect, useState } from "react";
import { backendApi } from "./shared/backendApi";

// A first screen: proves the page loaded under the policy and reached the application.
export function BridgeCheck({ title }: { title: string }) {
  const [status, setStatus] = useState<string>("соединение…");
  useEffect(() => {
    let alive = true;
    backendApi.getAppVersion().then(
      (v) => alive && setStatus(`версия ${v}`),
      (e) => alive && setStatus(`ошибка: ${e}`),
    );
    return () => {
      alive = false;
    };
  }, []);
  return (
    <main className="screen">
      <h1>{title}</h1>
      <p id="bridge-status">{status}</p>
    </main>
  );
}
