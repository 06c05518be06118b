// Loads a cached exam's scanned document for the viewer: every part through
// the document vault (offline from the vault alone; online the vault downloads
// what it lacks), opened with the forensic watermark. Guarantees: the vault's
// identity is checked before the load and before each part, so a sign-out or
// identity change mid-load ends it with `SessaoCofreEncerrada` instead of
// mixing two users' documents; on any failure every fetched part is
// overwritten with zeros; the vault's own failures pass unchanged.
import type { DatabaseHandle } from "../../database/types";
import { documentServiceBase } from "../central/api";
import { centralNow } from "../central/clock";
import { documentVault, documentPaths, resolveDocumentUrl } from "../vault";
import { CofreBloqueado, SessaoCofreEncerrada } from "../vault/errors";
import type { VaultIdentity } from "../vault";
import { downloadDocument, isSamplePath } from "./download";
import {
  DocumentDownloadError,
  ErroDocumento,
  openDocument,
  type DocumentPart,
  type OpenDocument,
  type PageRenderer,
} from "./openDocument";

/** The columns of a cached exam (or a special-attention exam) that locate its document. */
export interface ExamDocumentSource {
  caminho_documento?: string | null;
  documento_fixture?: string | null;
  id_prova_envelope: string | number | null;
  num_avaliador?: number | string | null;
  servidor_url?: string | null;
  atendimentoEspecialId?: string | null;
}

function sameIdentity(a: VaultIdentity | null, b: VaultIdentity): boolean {
  return !!a && a.donoUsuarioId === b.donoUsuarioId && a.servidorUrl === b.servidorUrl && a.sessaoId === b.sessaoId;
}

function assertVaultServes(exam: ExamDocumentSource, identity: VaultIdentity): void {
  if (!documentVault.ativo || !sameIdentity(documentVault.identidadeAtual, identity)) throw new SessaoCofreEncerrada();
  if (exam.servidor_url && exam.servidor_url !== identity.servidorUrl) throw new SessaoCofreEncerrada();
}

/** The special-attention document query for an exam part. */
function specialAddress(server: string, exam: ExamDocumentSource, path: string, multiple: boolean): string {
  const params = new URLSearchParams({
    idProvaEnvelope: String(exam.id_prova_envelope ?? ""),
    atendimentoEspecialId: String(exam.atendimentoEspecialId ?? ""),
  });
  if (multiple) params.append("caminho", path);
  return `${documentServiceBase(server)}/consultarDocumentoProva?${params}`;
}

/** Whether the regular address may stand in for a failed special-attention one. */
function regularFallbackAllowed(regular: string, server: string, exam: ExamDocumentSource): boolean {
  try {
    const url = new URL(regular);
    return (
      url.origin.toLowerCase() === new URL(server).origin.toLowerCase() &&
      url.pathname.endsWith("/consultarDocumentoProva") &&
      url.searchParams.get("idProvaEnvelope") === String(exam.id_prova_envelope ?? "")
    );
  } catch {
    return false;
  }
}

export async function loadExamDocument(
  db: DatabaseHandle,
  exam: ExamDocumentSource,
  identity: VaultIdentity,
  renderer: PageRenderer | undefined,
  marca: string,
): Promise<OpenDocument> {
  if (!marca || !marca.trim()) throw new ErroDocumento("marca d’água forense obrigatória");
  const paths = documentPaths(exam);
  if (!paths.length) throw new ErroDocumento("prova sem documento");

  await documentVault.aguardarPreparo();
  if (!documentVault.ativo && documentVault.bloqueadaPara(identity)) throw new CofreBloqueado();
  assertVaultServes(exam, identity);

  const server = identity.servidorUrl || exam.servidor_url || "";
  const sessions = await db.select<{
    usuario_id: string;
    servidor_url: string | null;
    token: string;
    offline_valido: number;
    ttl_expiracao: number;
  }>("SELECT usuario_id, servidor_url, token, offline_valido, ttl_expiracao FROM sessao_usuario WHERE id = ?", [
    identity.sessaoId,
  ]);
  const session = sessions[0];
  if (!session || session.usuario_id !== identity.donoUsuarioId || session.servidor_url !== server) {
    throw new SessaoCofreEncerrada();
  }
  const offline =
    Number(session.offline_valido) === 1 || Number(session.ttl_expiracao) <= (await centralNow(db, Date.now()));
  const fetcher = offline
    ? undefined
    : (address: string) => downloadDocument(address, { token: session.token, servidorUrl: server });

  const multiple = paths.length > 1;
  const parts: DocumentPart[] = [];
  try {
    for (const path of paths) {
      assertVaultServes(exam, identity);
      const regular = resolveDocumentUrl(path, server, exam.id_prova_envelope, exam.num_avaliador ?? null, multiple);
      const special = exam.atendimentoEspecialId && !isSamplePath(path);
      const first = special ? specialAddress(server, exam, path, multiple) : regular;
      let bytes: Uint8Array;
      try {
        bytes = await documentVault.obterDocumento(db, first, fetcher);
      } catch (error) {
        const retry =
          special &&
          (offline || error instanceof DocumentDownloadError) &&
          regularFallbackAllowed(regular, server, exam);
        if (!retry) throw error;
        assertVaultServes(exam, identity);
        bytes = await documentVault.obterDocumento(db, regular);
      }
      parts.push({ bytes, nome: first });
    }
    return await openDocument(parts, renderer, marca);
  } catch (error) {
    for (const part of parts) part.bytes.fill(0);
    throw error;
  }
}

export { releaseDocuments } from "./release";
