import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import { boot } from "./boot";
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
  const state = await boot();
  root.render(
    <StrictMode>{state.stopMessage ? <BootStop message={state.stopMessage} /> : <App />}</StrictMode>,
  );
}

void start();
