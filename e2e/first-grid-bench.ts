// Timing program (not a test): the first open of the grading screen after
// sign-in in the real window of a test build, against the central service
// simulator. Each round starts a new station (a new configuration home), waits
// for the sign-in card, types the credentials, then measures in the page, with
// performance.now(), from the click on "Entrar" to the first frame that shows
//   - for Ana (in person): the in-person screen;
//   - for Otília (online only): the online screen's grade grid.
// Prints each round and the median per grader.
//
// Run under Xvfb (MIRTANDEX_BIN picks the station binary):
//   xvfb-run -a -s "-screen 0 1400x900x24" npx vite-node e2e/first-grid-bench.ts [rounds]
import { setup as startSimulator } from "../tools/central-simulator/global-setup";
import { SimScope } from "../tools/central-simulator/control";
import { startStation, stationHome, type Station } from "./driver";

const rounds = Number(process.argv[2] ?? 5);

const GRADERS = [
  {
    name: "Ana, in-person screen",
    cpf: "52998224725",
    senha: "corretor123",
    target: '[data-testid="painel-presencial"]',
  },
  {
    name: "Otília, online grade grid",
    cpf: "35792468109",
    senha: "online123",
    target: '[data-testid="grade-revisao-suspensa"]',
  },
];

// Runs in the page: clicks "Entrar" and waits, frame by frame, until the target is in the document.
const CLICK_AND_WAIT = `
  const done = arguments[arguments.length - 1];
  const target = arguments[0];
  const button = document.querySelector('[data-testid="tela-login"] button[type="submit"]');
  const started = performance.now();
  button.click();
  const deadline = started + 120000;
  const look = () => {
    if (document.querySelector(target)) return done(performance.now() - started);
    if (performance.now() > deadline) return done(-1);
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);`;

async function fill(s: Station, selector: string, text: string) {
  await s.execute("const el = document.querySelector(arguments[0]); el.focus(); el.select();", selector);
  await s.type(selector, text);
}

async function oneRound(grader: (typeof GRADERS)[number]): Promise<number> {
  const sim = new SimScope();
  const { configHome } = stationHome("first-grid", sim.baseUrl());
  const s = await startStation({ configHome });
  try {
    await s.setWindowRect({ width: 1280, height: 800 });
    await s.waitFor(() => s.execute<boolean>("return !!document.querySelector('#login-cpf')"), 30000, "sign-in card");
    await fill(s, "#login-cpf", grader.cpf);
    await fill(s, "#login-senha", grader.senha);
    return await s.executeAsync<number>(CLICK_AND_WAIT, grader.target);
  } finally {
    await s.stop();
  }
}

async function main() {
  await startSimulator();
  for (const grader of GRADERS) {
    const times: number[] = [];
    for (let i = 0; i < rounds; i++) {
      const ms = await oneRound(grader);
      console.log(`${grader.name}: round ${i + 1}: ${ms < 0 ? "not shown in 120 s" : `${ms.toFixed(0)} ms`}`);
      if (ms >= 0) times.push(ms);
    }
    const sorted = [...times].sort((a, b) => a - b);
    const median = sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
    console.log(`${grader.name}: median ${median.toFixed(0)} ms over ${sorted.length} rounds`);
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e);
    process.exit(1);
  },
);
