import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import { boot } from "./boot";
import { ConfigErrorScreen, ConfigLoadingScreen } from "./screens/ConfigErrorScreen";
import { CurrentThemeProvider } from "./services/theme/ThemeProvider";
import "./index.css";

async function start() {
  const root = createRoot(document.getElementById("root")!);
  root.render(<ConfigLoadingScreen />);
  const state = await boot();
  root.render(
    <StrictMode>
      {state.stopMessage !== undefined ? (
        <ConfigErrorScreen message={state.stopMessage} />
      ) : (
        <CurrentThemeProvider>
          <App />
        </CurrentThemeProvider>
      )}
    </StrictMode>,
  );
}

void start();
