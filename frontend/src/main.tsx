import { BridgeCheck } from "./BridgeCheck";
import { startPage } from "./shared/page";
import "./styles/theme.css";

startPage(<BridgeCheck title="Тулор Ассистент" />, { migrateStorage: true });
