import { createRoot } from "react-dom/client";
import { BridgeCheck } from "./BridgeCheck";
import "./pages.css";

createRoot(document.getElementById("root")!).render(<BridgeCheck title="Тулор Ассистент" />);
