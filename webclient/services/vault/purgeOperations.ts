// Operation lists that purge cached grading work from the local database:
// one owner's vault on one server, or everything that belongs to any other
// owner. They are built here and run inside the caller's transaction.
import type { SqlOperation } from "../../database/types";

/** Envelope of the exam's own server, subject and number (the exam's `envelope_numero`). */
const ENVELOPE_OF_EXAM =
  "pc.servidor_url = envelopes.servidor_url AND pc.disciplina_id = envelopes.disciplina_id AND pc.envelope_numero = envelopes.num_envelope";
const NOT_IN_PERSON = "(pc.modalidade IS NULL OR pc.modalidade <> 'presencial')";

/**
 * The owner's cached online work on that server: its envelopes become partial,
 * its online exams inactive, its documents and vault key row deleted.
 */
export function vaultPurgeOperations(owner: string, server: string): SqlOperation[] {
  return [
    {
      query: `UPDATE envelopes SET status = 'parcial', provas_prontas = 0 WHERE servidor_url = ? AND EXISTS (SELECT 1 FROM provas_cache pc WHERE pc.ativo = 1 AND pc.dono_usuario_id = ? AND ${NOT_IN_PERSON} AND ${ENVELOPE_OF_EXAM});`,
      bindValues: [server, owner],
    },
    {
      query:
        "UPDATE provas_cache SET ativo = 0 WHERE dono_usuario_id = ? AND servidor_url = ? AND (modalidade IS NULL OR modalidade <> 'presencial');",
      bindValues: [owner, server],
    },
    {
      query: "DELETE FROM documentos_cifrados WHERE dono_usuario_id = ? AND servidor_url = ?;",
      bindValues: [owner, server],
    },
    { query: "DELETE FROM cofre_chaves WHERE dono_usuario_id = ? AND servidor_url = ?;", bindValues: [owner, server] },
  ];
}

/**
 * Everything cached for anybody but the owner, on every server: their
 * envelopes become partial, their exams inactive, their pre-load failures,
 * documents and vault keys deleted.
 */
export function foreignDataPurgeOperations(owner: string): SqlOperation[] {
  return [
    {
      query: `UPDATE envelopes SET status = 'parcial', provas_prontas = 0 WHERE EXISTS (SELECT 1 FROM provas_cache pc WHERE pc.ativo = 1 AND pc.dono_usuario_id <> ? AND ${ENVELOPE_OF_EXAM});`,
      bindValues: [owner],
    },
    { query: "UPDATE provas_cache SET ativo = 0 WHERE ativo = 1 AND dono_usuario_id <> ?;", bindValues: [owner] },
    { query: "DELETE FROM falhas_pre_carga WHERE dono_usuario_id <> ?;", bindValues: [owner] },
    { query: "DELETE FROM documentos_cifrados WHERE dono_usuario_id <> ?;", bindValues: [owner] },
    { query: "DELETE FROM cofre_chaves WHERE dono_usuario_id <> ?;", bindValues: [owner] },
  ];
}
