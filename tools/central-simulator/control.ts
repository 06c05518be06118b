// Test-side access to a running simulator: one scope per test (or per file),
// its base address for the station, scripted rules, the request log and the
// central clock offset. Node trusts the development CA through its own agent.

import { Agent, request } from "node:https";
import { readFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { DEFAULT_PORTS, type LogEntry, type OriginLabel, type Rule } from "./server";

const here = dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = resolve(here, "..", "..");
export const CERTS_DIR = resolve(process.env.MX_DEV_CERTS ?? join(REPO_ROOT, "build", "dev-certs"));

let agent: Agent | undefined;
export function devAgent(): Agent {
  agent ??= new Agent({ ca: readFileSync(join(CERTS_DIR, "ca.pem")), keepAlive: false });
  return agent;
}

export function originOf(label: OriginLabel): string {
  return `https://127.0.0.1:${DEFAULT_PORTS[label]}`;
}

export interface NodeReply {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  body: string;
}

/** One HTTPS request from Node, trusting only the development CA. */
export function nodeRequest(
  url: string,
  init: { method?: string; headers?: Record<string, string>; body?: string } = {},
): Promise<NodeReply> {
  return new Promise((resolvePromise, reject) => {
    const req = request(url, { method: init.method ?? "GET", headers: init.headers, agent: devAgent() }, (res) => {
      const chunks: Buffer[] = [];
      res.on("data", (c: Buffer) => chunks.push(c));
      res.on("end", () =>
        resolvePromise({
          status: res.statusCode ?? 0,
          headers: res.headers,
          body: Buffer.concat(chunks).toString("utf8"),
        }),
      );
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(init.body);
  });
}

export class SimScope {
  readonly name: string;

  constructor(name = `t${Date.now().toString(36)}${randomBytes(4).toString("hex")}`) {
    this.name = name;
  }

  /** The station's `baseUrlServidor` for this scope on the given origin. */
  baseUrl(label: OriginLabel = "central", suffix = "/api"): string {
    return `${originOf(label)}/s/${this.name}${suffix}`;
  }

  private async control(method: string, what: string, body?: unknown): Promise<any> {
    const reply = await nodeRequest(`${originOf("central")}/__control/${this.name}/${what}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (reply.status !== 200) throw new Error(`controle do simulador: HTTP ${reply.status} ${reply.body}`);
    return JSON.parse(reply.body);
  }

  reset(): Promise<void> {
    return this.control("POST", "reset");
  }
  addRules(...rules: Rule[]): Promise<void> {
    return this.control("POST", "rules", { rules });
  }
  clearRules(): Promise<void> {
    return this.control("DELETE", "rules");
  }
  setClockOffset(offsetMs: number): Promise<void> {
    return this.control("POST", "clock", { offsetMs });
  }
  /** The planned date of the sample in-person envelope ("AAAA-MM-DD"), or null for the scope's today; answers the date now given. */
  async setPlannedDate(data: string | null): Promise<string> {
    return (await this.control("POST", "planned-date", { data })).data;
  }
  /**
   * How the next delegations are issued: their end from now, the administrator's own token as the delegated one,
   * or opened under an id of the simulator's own instead of the one asked for.
   */
  setDelegation(delegation: { expiresInMs?: number; reuseAdminToken?: boolean; ownId?: boolean }): Promise<void> {
    return this.control("POST", "delegation", delegation);
  }
  /** Replaces the user's batch in this scope by a synthetic one; answers the generated exam ids. */
  async syntheticBatch(input: {
    usuarioId: string;
    modalidade: "presencial" | "online";
    envelopes: number;
    porEnvelope: number;
  }): Promise<number[]> {
    return (await this.control("POST", "synthetic-batch", input)).provas;
  }
  state(): Promise<any> {
    return this.control("GET", "state");
  }
  patchUser(id: string, patch: Record<string, unknown>): Promise<any> {
    return this.control("POST", `users/${id}`, patch);
  }
  /** The special-attention queue: its state, or a switch ("item", "rival", "started", "concluded", "authorization-ms"). */
  special(what?: string, body: unknown = {}): Promise<any> {
    return what ? this.control("POST", `especial/${what}`, body) : this.control("GET", "especial");
  }
  async log(): Promise<LogEntry[]> {
    return (await this.control("GET", "log")).entries;
  }
  clearLog(): Promise<void> {
    return this.control("DELETE", "log");
  }
}

/** True when a simulator answers on the central port. */
export async function simulatorRunning(): Promise<boolean> {
  try {
    const r = await nodeRequest(`${originOf("central")}/__control/ping`);
    return r.status === 200 && JSON.parse(r.body).simulador === "orvane-central";
  } catch {
    return false;
  }
}
