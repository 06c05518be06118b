import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import { boot } from "./boot";
import { ConfigErrorScreen, ConfigLoadingScreen } from "./screens/ConfigErrorScreen";
import { CurrentThemeProvider } from "./services/theme/ThemeProvider";
import "./index.css";

function BootStop({ message }: { message: string }) {
  return (
    <main className="flex min-h-screen items-center justify-center p-8">
      <p role="alert" data-testid="boot-stop" className="max-w-xl text-center text-lg text-red-700">
        {message}
      </p>
    </main>
  );
}

async function start() {
  const root = createRoot(document.getElementById("root")!);
  root.render(<ConfigLoadingScreen />);
  const state = await boot();
  root.render(
    <StrictMode>
      {state.configFailed ? (
        <ConfigErrorScreen message={state.stopMessage ?? ""} />
      ) : state.stopMessage ? (
        <BootStop message={state.stopMessage} />
      ) : (
        <CurrentThemeProvider>
          <App />
        </CurrentThemeProvider>
      )}
    </StrictMode>,
  );
}

void start();
