// Exams withdrawn for special attention, as the regular flow filters them.
import { afterAll, beforeAll, expect, it } from "vitest";
import { run, startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle } from "../../database/types";
import { excludeWithdrawnExams } from "./withdrawn";

let station: Station;
let db: DatabaseHandle;

beforeAll(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
  await run(
    db,
    "INSERT INTO disciplinas (id, codigo, nome, total_questoes) VALUES ('d1', 'D1', 'Um', 3)",
    `INSERT INTO atendimento_especial_provas (id, servidor_url, cod_evento, cod_disciplina, disciplina_id,
       id_prova_envelope, num_envelope, num_posicao, tipo_atendimento, questoes_json, documento_fixture, criado_em)
     VALUES ('c1', 'https://a', '2026', '15', 'd1', '700342', 34, 2, 'LEDOR', '[]', '/f.svg', 'agora')`,
  );
});
afterAll(() => station?.stop());

it("drops only records with exactly the case's server, event, subject code and exam id, keeping order and fields", async () => {
  const record = (id: string, o: Record<string, string> = {}) => ({
    servidor_url: "https://a",
    cod_evento: "2026",
    cod_disciplina: "15",
    id_prova_envelope: id,
    extra: id,
    ...o,
  });
  const records = [
    record("700341"),
    record("700342"),
    record("700342", { servidor_url: "https://a/" }),
    record("700342", { cod_evento: "2025" }),
    record("700342", { cod_disciplina: "015" }),
    record(" 700342"),
    record("700343"),
  ];
  const kept = await excludeWithdrawnExams(db, records);
  expect(kept).toEqual([records[0], ...records.slice(2)]);

  station.calls.length = 0;
  const empty: ReturnType<typeof record>[] = [];
  expect(await excludeWithdrawnExams(db, empty)).toBe(empty);
  expect(station.calls).toEqual([]);
});
