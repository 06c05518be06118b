// The batch pre-load: the grader's whole batch brought onto the station while
// online, so grading goes on offline. Guarantees: one pre-load at a time; a
// marker row and the session token guard head every transaction, so nothing
// is written once the pre-load ended or the session changed; each envelope is
// one transaction (its exams, and the enciphered documents of its online
// exams, each rendered once to prove it readable) or nothing; every failed
// exam leaves one failure row; downloaded bytes are wiped after use.
import type { DatabaseHandle, SqlOperation } from "../../database/types";
import { executeTransaction } from "../../database/transaction";
import {
  isConcurrencyFailure,
  readDistributionVersion,
  runWithDistributionLock,
} from "../../database/distributionLock";
import { CENTRAL_TIMEOUT_MS, centralUrls } from "../central/api";
import { centralFetch, timeoutSignal } from "../central/transport";
import { registerBusyOperation } from "../update/UpdateManager";
import {
  commitEnvelope,
  normalizeModality,
  sessionTokenGuard,
  type ExamToCache,
  type SessionRow,
} from "../exams/ExamCache";
import { excludeWithdrawnExams } from "../exams/withdrawn";
import { documentVault, documentPaths, resolveDocumentUrl } from "../vault";
import { downloadDocument } from "../documents/download";
import { openDocument, type PageRenderer } from "../documents/openDocument";
import { beginPreload, PreloadCancelledError } from "./PreloadCancellation";

export const PRELOAD_MESSAGES = {
  sessionRequired: "Sessão central online necessária para pré-carregar o lote.",
  noList: "Dashboard sem listaProvas.",
  badEnvelope: "Dashboard contém envelope sem evento, disciplina ou número válido.",
  contradictory: "Dashboard contém identidade de prova contraditória.",
  noIdentifier: "Prova atribuída sem identificador ou avaliador.",
  noDocument: "Prova online sem documento digitalizado.",
  documentSessionChanged: "Sessão mudou durante o download do documento.",
  envelopeSessionChanged: "Sessão mudou durante o download do envelope.",
} as const;

export const PRELOAD_WATERMARK = "Pré-carga protegida";

export const dashboardUnavailable = (status: number) => `Dashboard indisponível (HTTP ${status}).`;

export interface PreloadProgress {
  concluidas: number;
  total: number;
  mensagem: string;
  erro?: string;
}

export interface PreloadOptions {
  /** the page renderer used to prove documents readable (default: the canvas renderer) */
  renderer?: PageRenderer;
}

type Entry = Record<string, unknown>;

interface Group {
  numero: number;
  evento: string;
  disciplina: string;
  provas: Entry[];
}

interface PreloadSession extends SessionRow {
  offline_valido: number;
  ttl_expiracao: number;
  impersonated_by_usuario_id: string | null;
}

function text(value: unknown): string {
  return value === null || value === undefined ? "" : String(value);
}

function firstPresent(entry: Entry, ...keys: string[]): unknown {
  for (const key of keys) if (entry[key] !== undefined && entry[key] !== null) return entry[key];
  return null;
}

function entryKey(event: unknown, subject: unknown, exam: unknown, evaluator: unknown): string {
  return JSON.stringify([text(event), text(subject), text(exam), Number(evaluator)]);
}

function envelopeKey(event: unknown, subject: unknown, envelope: unknown): string {
  return `${text(event)}:${text(subject)}:${text(envelope)}`;
}

function fingerprint(entry: Entry): string {
  return JSON.stringify([
    entry.cod_evento ?? null,
    entry.coddisciplina ?? null,
    entry.envelope ?? null,
    firstPresent(entry, "numposicao", "num_posicao", "posicao"),
    entry.presente ?? null,
    firstPresent(entry, "dataprevista", "data_prevista"),
    firstPresent(entry, "codavaliacao", "cod_avaliacao"),
  ]);
}

function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

async function latestSession(db: DatabaseHandle): Promise<PreloadSession | undefined> {
  const rows = await db.select<PreloadSession>("SELECT * FROM sessao_usuario ORDER BY data_login DESC LIMIT 1");
  return rows[0];
}

function sameSnapshot(current: PreloadSession | undefined, snapshot: PreloadSession): boolean {
  return (
    !!current &&
    current.id === snapshot.id &&
    current.usuario_id === snapshot.usuario_id &&
    current.servidor_url === snapshot.servidor_url &&
    current.token === snapshot.token &&
    (current.versao ?? null) === (snapshot.versao ?? null)
  );
}

function liveOnStation(session: PreloadSession): boolean {
  return Number(session.offline_valido) !== 1 && Number(session.ttl_expiracao) > Date.now();
}

async function getJson(url: string, token: string, signal: AbortSignal): Promise<{ status: number; json: unknown }> {
  const { signal: bounded, clear } = timeoutSignal(CENTRAL_TIMEOUT_MS.batch, signal);
  try {
    const response = await centralFetch(url, {
      method: "GET",
      headers: { Authorization: `Bearer ${token}`, Accept: "application/json" },
      signal: bounded,
    });
    const body = await response.text();
    let json: unknown;
    try {
      json = body.trim() === "" ? undefined : JSON.parse(body);
    } catch {
      json = undefined;
    }
    return { status: response.status, json };
  } finally {
    clear();
  }
}

export async function preloadBatch(
  db: DatabaseHandle,
  serverUrl: string,
  onProgress: (progress: PreloadProgress) => void = () => {},
  options: PreloadOptions = {},
): Promise<void> {
  const releaseBusy = registerBusyOperation("sync");
  let handle;
  try {
    handle = beginPreload();
  } catch (error) {
    releaseBusy();
    throw error;
  }
  const check = () => handle.conferir();
  const report = (progress: PreloadProgress) => {
    onProgress(progress);
    check();
  };
  const marker = `pre_carga:${crypto.randomUUID()}`;
  const markerGuard: SqlOperation = {
    query: "UPDATE configuracoes_locais SET valor = ? WHERE chave = ? AND valor = ?",
    bindValues: [marker, marker, marker],
    expectedRowsAffected: 1,
  };
  let markerInsert: Promise<unknown> | null = null;
  const deleteMarker = async () => {
    if (!markerInsert) return;
    await markerInsert.catch(() => undefined);
    await db.execute("DELETE FROM configuracoes_locais WHERE chave = ?", [marker]).catch(() => undefined);
  };
  handle.aoCancelar(() => void deleteMarker());
  let snapshot: PreloadSession | undefined;

  try {
    const session = await latestSession(db);
    check();
    if (!session || !liveOnStation(session) || session.servidor_url !== serverUrl) {
      throw new Error(PRELOAD_MESSAGES.sessionRequired);
    }
    snapshot = session;
    const owner = session.usuario_id;
    markerInsert = db.execute("INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES (?, ?, ?)", [
      marker,
      marker,
      new Date().toISOString(),
    ]);
    await markerInsert;
    check();

    const batch = await getJson(centralUrls.batchList(serverUrl), session.token, handle.signal);
    check();
    if (batch.status < 200 || batch.status > 299) throw new Error(dashboardUnavailable(batch.status));
    const list = (batch.json as { listaProvas?: unknown } | undefined)?.listaProvas;
    if (!Array.isArray(list)) throw new Error(PRELOAD_MESSAGES.noList);
    const entries = list.filter((e): e is Entry => !!e && typeof e === "object" && !Array.isArray(e));
    if (entries.length !== list.length) throw new Error(PRELOAD_MESSAGES.badEnvelope);

    // Entries not withdrawn for special attention.
    const kept = await excludeWithdrawnExams(
      db,
      entries.map((entry) => ({
        entry,
        servidor_url: serverUrl,
        cod_evento: text(entry.cod_evento),
        cod_disciplina: text(entry.coddisciplina),
        id_prova_envelope: text(entry.idprovaenvelope),
      })),
    );
    check();
    const keptEntries = new Set(kept.map((k) => k.entry));
    const keptKeys = new Set(
      kept.map((k) =>
        entryKey(k.entry.cod_evento, k.entry.coddisciplina, k.entry.idprovaenvelope, k.entry.numavaliador),
      ),
    );

    // Envelope groups, in the order the list first names them.
    const groups = new Map<string, Group>();
    const identities = new Map<string, string>();
    for (const entry of entries) {
      const numero = entry.envelope;
      if (
        typeof numero !== "number" ||
        !Number.isInteger(numero) ||
        numero < 0 ||
        text(entry.cod_evento) === "" ||
        text(entry.coddisciplina) === ""
      ) {
        throw new Error(PRELOAD_MESSAGES.badEnvelope);
      }
      const identity = JSON.stringify([text(entry.idprovaenvelope), Number(entry.numavaliador)]);
      const print = fingerprint(entry);
      const seen = identities.get(identity);
      if (seen !== undefined && seen !== print) throw new Error(PRELOAD_MESSAGES.contradictory);
      identities.set(identity, print);
      const key = envelopeKey(entry.cod_evento, entry.coddisciplina, numero);
      let group = groups.get(key);
      if (!group) {
        group = { numero, evento: text(entry.cod_evento), disciplina: text(entry.coddisciplina), provas: [] };
        groups.set(key, group);
      }
      if (
        keptEntries.has(entry) &&
        !group.provas.some((p) => p.idprovaenvelope === entry.idprovaenvelope && p.numavaliador === entry.numavaliador)
      ) {
        group.provas.push(entry);
      }
    }
    const total = [...groups.values()].reduce((sum, g) => sum + g.provas.length, 0);

    // Reconciliation of the local distribution with the batch.
    const reconcile: SqlOperation[] = [markerGuard, sessionTokenGuard(session)];
    const cached = await db.select<{
      id: string;
      cod_evento: string;
      cod_disciplina: string;
      id_prova_envelope: string;
      num_avaliador: number;
      ativo: number;
    }>(
      "SELECT id, cod_evento, cod_disciplina, id_prova_envelope, num_avaliador, ativo FROM provas_cache WHERE dono_usuario_id = ? AND servidor_url = ?",
      [owner, serverUrl],
    );
    for (const row of cached) {
      if (keptKeys.has(entryKey(row.cod_evento, row.cod_disciplina, row.id_prova_envelope, row.num_avaliador)))
        continue;
      if (Number(row.ativo) !== 0) {
        reconcile.push({ query: "UPDATE provas_cache SET ativo = 0 WHERE id = ?", bindValues: [row.id] });
      }
    }
    const envelopes = await db.select<{
      id: string;
      cod_evento: string | null;
      cod_disciplina: string | null;
      num_envelope: number;
    }>("SELECT id, cod_evento, cod_disciplina, num_envelope FROM envelopes WHERE servidor_url = ?", [serverUrl]);
    const plans = await db.select<{ id: string; envelope_id: string; usuario_id: string; num_avaliador: number }>(
      "SELECT c.id, c.envelope_id, c.usuario_id, c.num_avaliador FROM correcoes c JOIN envelopes e ON e.id = c.envelope_id WHERE e.servidor_url = ?",
      [serverUrl],
    );
    const groupOfEnvelope = new Map(
      envelopes.map((e) => [e.id, groups.get(envelopeKey(e.cod_evento, e.cod_disciplina, e.num_envelope))]),
    );
    const deletedPlans = new Set<string>();
    for (const plan of plans) {
      if (plan.usuario_id !== owner) continue;
      const group = groupOfEnvelope.get(plan.envelope_id);
      if (group && group.provas.some((p) => Number(p.numavaliador) === Number(plan.num_avaliador))) continue;
      deletedPlans.add(plan.id);
      reconcile.push({ query: "DELETE FROM correcoes WHERE id = ?", bindValues: [plan.id] });
    }
    const othersActive = await db.select<{ cod_evento: string; cod_disciplina: string; envelope_numero: number }>(
      "SELECT DISTINCT cod_evento, cod_disciplina, envelope_numero FROM provas_cache WHERE servidor_url = ? AND dono_usuario_id <> ? AND ativo = 1",
      [serverUrl, owner],
    );
    const othersKeys = new Set(othersActive.map((r) => envelopeKey(r.cod_evento, r.cod_disciplina, r.envelope_numero)));
    for (const envelope of envelopes) {
      const group = groupOfEnvelope.get(envelope.id);
      if (group && group.provas.length > 0) continue;
      if (plans.some((p) => p.envelope_id === envelope.id && !deletedPlans.has(p.id))) continue;
      if (othersKeys.has(envelopeKey(envelope.cod_evento, envelope.cod_disciplina, envelope.num_envelope))) continue;
      reconcile.push({
        query: "UPDATE envelopes SET total_provas = 0, provas_prontas = 0, status = ? WHERE id = ?",
        bindValues: [group ? "pronto" : "revogado", envelope.id],
      });
    }
    reconcile.push({
      query: "DELETE FROM falhas_pre_carga WHERE dono_usuario_id = ? AND servidor_url = ?",
      bindValues: [owner, serverUrl],
    });
    await runWithDistributionLock(db, reconcile, check, handle.signal);
    check();

    const groupList = [...groups.values()];
    report({ concluidas: 0, total, mensagem: `${groupList.length} envelopes atribuídos.` });
    let concluidas = 0;

    const recordFailure = async (entry: Entry, message: string, n: number) => {
      check();
      const examId = text(entry.idprovaenvelope);
      const evaluator = Number(entry.numavaliador);
      await executeTransaction(
        db,
        [
          markerGuard,
          sessionTokenGuard(session),
          {
            query:
              "INSERT INTO falhas_pre_carga (id, dono_usuario_id, servidor_url, id_prova_envelope, num_avaliador, mensagem, atualizado_em) " +
              "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET mensagem = excluded.mensagem, atualizado_em = excluded.atualizado_em",
            bindValues: [
              JSON.stringify([owner, serverUrl, examId, evaluator]),
              owner,
              serverUrl,
              examId,
              Number.isFinite(evaluator) ? evaluator : 0,
              message,
              new Date().toISOString(),
            ],
          },
        ],
        { signal: handle.signal },
      );
      report({ concluidas, total, mensagem: `Baixando envelope ${n} de ${groupList.length}...`, erro: message });
    };

    for (let index = 0; index < groupList.length; index++) {
      const n = index + 1;
      const group = groupList[index];
      if (group.provas.length === 0) {
        report({ concluidas, total, mensagem: `Envelope ${n} concluído: nenhuma prova regular pendente.` });
        continue;
      }
      const version = await readDistributionVersion(db);
      check();
      report({ concluidas, total, mensagem: `Baixando envelope ${n} de ${groupList.length}...` });
      const payloads: ExamToCache[] = [];
      const vaultOps: SqlOperation[] = [];
      const vaultChecks: (() => void)[] = [];
      let failed = false;
      for (const entry of group.provas) {
        try {
          const examId = text(entry.idprovaenvelope);
          const evaluator = entry.numavaliador;
          if (examId === "" || typeof evaluator !== "number" || !Number.isInteger(evaluator)) {
            throw new Error(PRELOAD_MESSAGES.noIdentifier);
          }
          const reply = await getJson(
            centralUrls.examPayload(serverUrl, examId, evaluator),
            session.token,
            handle.signal,
          );
          check();
          if (reply.status < 200 || reply.status > 299) throw new Error(`HTTP ${reply.status}`);
          const payload = reply.json as Entry | undefined;
          const modality = normalizeModality(payload?.modalidadeCorrecao);
          if (modality !== "presencial" && !session.impersonated_by_usuario_id) {
            await loadDocuments(
              db,
              session,
              serverUrl,
              payload,
              examId,
              evaluator,
              handle,
              vaultOps,
              vaultChecks,
              options,
            );
          }
          payloads.push({ payload, idProvaEnvelope: examId, numAvaliador: evaluator });
        } catch (error) {
          if (error instanceof PreloadCancelledError || handle.cancelada()) throw new PreloadCancelledError();
          failed = true;
          await recordFailure(entry, errorMessage(error), n);
        }
      }
      if (failed) continue;
      try {
        const current = await latestSession(db);
        check();
        if (
          !current ||
          current.id !== session.id ||
          current.usuario_id !== session.usuario_id ||
          current.servidor_url !== session.servidor_url ||
          !(Number(current.ttl_expiracao) > Date.now())
        ) {
          throw new Error(PRELOAD_MESSAGES.envelopeSessionChanged);
        }
        const distribution = group.provas.map((e) => ({ ...e, id_prova_envelope: text(e.idprovaenvelope) }));
        for (let attempt = 1; ; attempt++) {
          const attemptVersion = attempt === 1 ? version : await readDistributionVersion(db);
          check();
          try {
            await commitEnvelope(
              db,
              payloads,
              group.numero,
              distribution,
              attemptVersion,
              session,
              [markerGuard, ...vaultOps],
              () => {
                check();
                for (const vaultCheck of vaultChecks) vaultCheck();
              },
              handle.signal,
            );
            break;
          } catch (error) {
            if (attempt >= 4 || !isConcurrencyFailure(error)) throw error;
          }
        }
        concluidas += group.provas.length;
        report({ concluidas, total, mensagem: `Envelope ${n} pronto para uso offline` });
      } catch (error) {
        if (error instanceof PreloadCancelledError || handle.cancelada()) throw new PreloadCancelledError();
        for (const entry of group.provas) await recordFailure(entry, errorMessage(error), n);
      }
    }
  } catch (error) {
    if (handle.cancelada() || error instanceof PreloadCancelledError) throw new PreloadCancelledError();
    if (snapshot) {
      const current = await latestSession(db).catch(() => undefined);
      if (!sameSnapshot(current, snapshot) || !liveOnStation(current!)) throw new PreloadCancelledError();
    }
    throw error;
  } finally {
    await deleteMarker();
    handle.liberar();
    releaseBusy();
  }
}

/** Downloads, proves readable and prepares the storing of one online exam's documents. */
async function loadDocuments(
  db: DatabaseHandle,
  session: PreloadSession,
  serverUrl: string,
  payload: Entry | undefined,
  examId: string,
  evaluator: number,
  handle: { conferir(): void; signal: AbortSignal },
  vaultOps: SqlOperation[],
  vaultChecks: (() => void)[],
  options: PreloadOptions,
): Promise<void> {
  const paths = documentPaths({ caminho_documento: text(payload?.caminhoExibicaoProva) || null });
  if (!paths.length) throw new Error(PRELOAD_MESSAGES.noDocument);
  await documentVault.iniciarSessao(db, {
    donoUsuarioId: session.usuario_id,
    servidorUrl: serverUrl,
    sessaoId: session.id,
  });
  const vaultCheck = documentVault.capturarCancelamento();
  vaultChecks.push(() => vaultCheck());
  const addresses = [
    ...new Set(paths.map((path) => resolveDocumentUrl(path, serverUrl, examId, evaluator, paths.length > 1))),
  ];
  for (const address of addresses) {
    const current = await latestSession(db);
    handle.conferir();
    if (
      !current ||
      current.id !== session.id ||
      Number(current.offline_valido) === 1 ||
      !(Number(current.ttl_expiracao) > Date.now())
    ) {
      throw new Error(PRELOAD_MESSAGES.documentSessionChanged);
    }
    let bytes: Uint8Array<ArrayBuffer> | null = null;
    try {
      bytes = await downloadDocument(address, { token: session.token, servidorUrl: serverUrl, signal: handle.signal });
      handle.conferir();
      vaultCheck(bytes);
      const doc = await openDocument([{ bytes: bytes.slice(), nome: address }], options.renderer, PRELOAD_WATERMARK);
      try {
        for (let page = 0; page < doc.totalPaginas; page++) {
          handle.conferir();
          await doc.obterPagina(page);
          handle.conferir();
        }
      } finally {
        doc.liberar();
      }
      vaultCheck(bytes);
      await documentVault.armazenarDocumento(db, address, bytes, vaultOps);
    } finally {
      bytes?.fill(0);
    }
  }
}

interface SessionIdentity {
  usuario_id: string;
  servidor_url: string | null;
}

async function currentIdentity(db: DatabaseHandle): Promise<SessionIdentity | null> {
  const rows = await db.select<SessionIdentity>(
    "SELECT usuario_id, servidor_url FROM sessao_usuario ORDER BY data_login DESC LIMIT 1",
  );
  const row = rows[0];
  return row && row.usuario_id && row.servidor_url ? row : null;
}

/** The active cached exams of the current session's user and server, oldest first, without withdrawn ones. */
export async function listSessionExams(db: DatabaseHandle): Promise<Record<string, unknown>[]> {
  const who = await currentIdentity(db);
  if (!who) return [];
  const rows = await db.select<
    Record<string, unknown> & {
      servidor_url: string;
      cod_evento: string;
      cod_disciplina: string;
      id_prova_envelope: string;
    }
  >("SELECT * FROM provas_cache WHERE ativo = 1 AND dono_usuario_id = ? AND servidor_url = ? ORDER BY pronto_em ASC", [
    who.usuario_id,
    who.servidor_url,
  ]);
  return excludeWithdrawnExams(db, rows);
}

/** Those session exams not graded at the central and without a local evaluation. */
export async function listPendingExams(db: DatabaseHandle): Promise<Record<string, unknown>[]> {
  const who = await currentIdentity(db);
  if (!who) return [];
  const exams = await listSessionExams(db);
  const graded = await db.select<{ id_prova_envelope: string; num_avaliador: number }>(
    "SELECT id_prova_envelope, num_avaliador FROM avaliacoes_locais WHERE corretor_id = ? AND servidor_url = ?",
    [who.usuario_id, who.servidor_url],
  );
  const done = new Set(graded.map((g) => `${g.id_prova_envelope}|${Number(g.num_avaliador)}`));
  return exams.filter(
    (e) => Number(e.corrigida_central) !== 1 && !done.has(`${String(e.id_prova_envelope)}|${Number(e.num_avaliador)}`),
  );
}

/** The failure rows of the current session's user and server, newest first. */
export async function listPreloadFailures(
  db: DatabaseHandle,
): Promise<{ id_prova_envelope: string; num_avaliador: number; mensagem: string }[]> {
  const who = await currentIdentity(db);
  if (!who) return [];
  return db.select(
    "SELECT id_prova_envelope, num_avaliador, mensagem FROM falhas_pre_carga WHERE dono_usuario_id = ? AND servidor_url = ? ORDER BY atualizado_em DESC",
    [who.usuario_id, who.servidor_url],
  );
}
