// Cost of one guarded transaction through the command path, compared side by
// side with the same statements run with the SQLite C API directly in one
// transaction. The list has the size of an evaluation save: the session guard,
// the distribution guard, the insert of an evaluation with 30 columns and a
// dozen updates and inserts around it.
//
// Wall time on a busy machine includes waiting for a processor, which moves
// both sides a lot; the processor time of the whole process (every thread) is
// printed beside it.
//
// Usage: sqlite_transaction_bench [rounds]   (default 200)
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/commands.hpp"
#include "platform/sql_bridge.hpp"
#include "sqlite_transactions.hpp"
#include "storage.hpp"
#include "storage_database.hpp"

using namespace mx;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEvaluationColumns = 30;

const char* kSchema = R"(
CREATE TABLE sessao_usuario (id TEXT PRIMARY KEY, usuario_id TEXT, token TEXT, versao INTEGER, data_login TEXT);
CREATE TABLE controle_distribuicao (id TEXT PRIMARY KEY, versao INTEGER NOT NULL);
CREATE TABLE provas_cache (id TEXT PRIMARY KEY, ativo INTEGER, corrigida_central INTEGER, atualizado_em TEXT);
CREATE TABLE envelopes (id TEXT PRIMARY KEY, provas_prontas INTEGER, atualizado_em TEXT);
CREATE TABLE provas_envelope (id TEXT PRIMARY KEY, envelope_id TEXT, estado TEXT, atualizado_em TEXT);
CREATE TABLE configuracoes_locais (chave TEXT PRIMARY KEY, valor TEXT NOT NULL, atualizado_em TEXT NOT NULL);
CREATE TABLE tentativas_envio (id INTEGER PRIMARY KEY, avaliacao_id TEXT, iniciado_em TEXT, resultado TEXT, detalhe TEXT);
CREATE TABLE log_eventos (id INTEGER PRIMARY KEY, tipo TEXT, detalhe TEXT, criado_em TEXT);
INSERT INTO sessao_usuario VALUES ('s1', 'u1', 'tok', 1, '2026-01-01T00:00:00.000Z');
INSERT INTO controle_distribuicao VALUES ('especial', 0);
INSERT INTO provas_cache VALUES ('p1', 1, 0, NULL);
INSERT INTO envelopes VALUES ('e1', 0, NULL);
INSERT INTO provas_envelope VALUES ('pe1', 'e1', 'REGULAR', NULL);
)";

std::string evaluation_table() {
    std::string sql = "CREATE TABLE avaliacoes_locais (id TEXT PRIMARY KEY";
    for (int c = 1; c < kEvaluationColumns; ++c) sql += ", c" + std::to_string(c);
    return sql + ");";
}

struct Statement {
    std::string query;
    Json values;
    std::optional<std::uint64_t> expected;
};

// The statements of save number `n`.
std::vector<Statement> evaluation_save(int n) {
    const std::string id = "av-" + std::to_string(n);
    const std::string now = "2026-01-01T00:00:00.000Z";
    std::vector<Statement> list;
    list.push_back(
        {"UPDATE sessao_usuario SET versao = versao WHERE id = ? AND usuario_id = ? AND token = ? AND versao "
         "= ?",
         Json::array({"s1", "u1", "tok", 1}), 1});
    list.push_back({"UPDATE controle_distribuicao SET versao = ? WHERE id = ? AND versao = ?",
                    Json::array({0, "especial", 0}), 1});
    std::string insert = "INSERT INTO avaliacoes_locais VALUES (?";
    Json values = Json::array({id});
    for (int c = 1; c < kEvaluationColumns; ++c) {
        insert += ", ?";
        if (c % 3 == 0)
            values.push_back(c * 1.5);
        else if (c % 3 == 1)
            values.push_back(c);
        else
            values.push_back("{\"questao\":" + std::to_string(c) + ",\"nota\":\"10.0\"}");
    }
    list.push_back({insert + ")", values, 1});
    list.push_back({"UPDATE provas_cache SET corrigida_central = 0, atualizado_em = ? WHERE id = ?",
                    Json::array({now, "p1"}), 1});
    list.push_back(
        {"UPDATE envelopes SET provas_prontas = provas_prontas + 1, atualizado_em = ? WHERE id = ?",
         Json::array({now, "e1"}), 1});
    list.push_back({"UPDATE provas_envelope SET estado = ?, atualizado_em = ? WHERE id = ?",
                    Json::array({"REGULAR", now, "pe1"}), 1});
    for (const char* key : {"ultima_avaliacao", "ultimo_envelope", "ultima_posicao", "cota_diaria"}) {
        list.push_back(
            {"INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES (?, ?, ?) "
             "ON CONFLICT(chave) DO UPDATE SET valor = excluded.valor, atualizado_em = "
             "excluded.atualizado_em",
             Json::array({key, id, now}), 1});
    }
    list.push_back(
        {"INSERT INTO tentativas_envio (avaliacao_id, iniciado_em, resultado, detalhe) VALUES (?, ?, ?, ?)",
         Json::array({id, now, "PENDENTE", nullptr}), 1});
    list.push_back({"INSERT INTO log_eventos (tipo, detalhe, criado_em) VALUES (?, ?, ?)",
                    Json::array({"avaliacao-local-gravada", id, now}), 1});
    list.push_back({"UPDATE avaliacoes_locais SET c1 = ? WHERE id = ?", Json::array({1, id}), 1});
    return list;  // 15 statements
}

Json as_operations(const std::vector<Statement>& list) {
    Json ops = Json::array();
    for (const auto& s : list) {
        Json op = {{"query", s.query}, {"bindValues", s.values}};
        if (s.expected) op["expectedRowsAffected"] = *s.expected;
        ops.push_back(std::move(op));
    }
    return ops;
}

void fail_hard(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// The same work with the C API: prepare, bind, step, check the count, commit.
void direct_transaction(sqlite3* db, const std::vector<Statement>& list) {
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail_hard(sqlite3_errmsg(db));
    for (const auto& s : list) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, s.query.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            fail_hard(sqlite3_errmsg(db));
        int i = 1;
        for (const Json& v : s.values) {
            if (v.is_null())
                sqlite3_bind_null(stmt, i);
            else if (v.is_number_integer())
                sqlite3_bind_int64(stmt, i, v.get<std::int64_t>());
            else if (v.is_number())
                sqlite3_bind_double(stmt, i, v.get<double>());
            else {
                const auto& text = v.get_ref<const std::string&>();
                sqlite3_bind_text(stmt, i, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            }
            ++i;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
        }
        sqlite3_finalize(stmt);
        if (s.expected && static_cast<std::uint64_t>(sqlite3_changes64(db)) != *s.expected)
            fail_hard("row count");
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail_hard(sqlite3_errmsg(db));
}

// Processor time of the whole process, in microseconds.
double cpu_us() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// One path's wall and processor times per transaction.
struct Times {
    std::vector<double> wall, cpu;
    Clock::time_point t0;
    double c0 = 0;
    void start() {
        c0 = cpu_us();
        t0 = Clock::now();
    }
    void stop() {
        wall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        cpu.push_back(cpu_us() - c0);
    }
};

double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    std::string tmpl = (std::filesystem::temp_directory_path() / "mx-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) fail_hard("mkdtemp");
    const std::filesystem::path folder = tmpl;

    Storage storage;
    storage.directory = folder;
    storage.executableDirectory = folder;
    storage.databasePath = folder / kDatabaseFileName;
    CommandTable table;
    register_storage_database_commands(table);
    register_sqlite_transaction_commands(table);
    auto ctx =
        std::make_shared<CommandContext>(std::make_shared<const Storage>(storage), kMainWindowLabel, nullptr);
    // The arguments are handed over as the bridge hands over a parsed message.
    auto call = [&](const std::string& name, Json args) {
        std::promise<Outcome> answer;
        dispatch(table, name, std::move(args), ctx, [&](const Outcome& o) { answer.set_value(o); });
        Outcome o = answer.get_future().get();
        if (!o.ok) fail_hard(name + ": " + o.error);
    };
    call("open_native_database", Json::object());  // the pool puts the file in WAL mode
    call("execute_sqlite_transaction",
         {{"operations", Json::array({{{"query", std::string(kSchema) + evaluation_table()}}})}});

    sqlite3* kept = nullptr;
    sqlite3_open(storage.databasePath.c_str(), &kept);

    // The bridge's own share: a task command that does nothing, handed to a
    // worker and answered like the transaction.
    table.add(Command{"bench_hand_off", RunMode::Task,
                      [](const Json&, CommandContext&) { return Outcome::success(nullptr); }});
    Times via_command, in_place, direct_kept, direct_fresh, hand_off;
    int n = 0;
    auto run_command = [&] {
        // Operations are built outside the timing: the web client sends them ready.
        Json args = {{"operations", as_operations(evaluation_save(n++))}, {"cancellationId", "bench"}};
        via_command.start();
        call("execute_sqlite_transaction", std::move(args));
        via_command.stop();
    };
    auto run_in_place = [&] {
        // The same operation on this thread: decoding and the guarded
        // transaction without the bridge's hand-off to a worker.
        Json own = as_operations(evaluation_save(n++));
        const std::optional<std::string> id = "bench";
        in_place.start();
        auto decoded = decode_sql_operations(own);
        if (!decoded) fail_hard(decoded.error());
        if (auto done = run_guarded_sqlite_transaction(storage.databasePath.string(), decoded.value(), id);
            !done)
            fail_hard(done.error());
        in_place.stop();
    };
    auto run_kept = [&] {
        auto list = evaluation_save(n++);
        direct_kept.start();
        direct_transaction(kept, list);
        direct_kept.stop();
    };
    auto run_hand_off = [&] {
        hand_off.start();
        call("bench_hand_off", Json::object());
        hand_off.stop();
    };
    auto run_fresh = [&] {
        auto list = evaluation_save(n++);
        direct_fresh.start();
        sqlite3* fresh = nullptr;
        sqlite3_open(storage.databasePath.c_str(), &fresh);
        direct_transaction(fresh, list);
        sqlite3_close(fresh);
        direct_fresh.stop();
    };
    // Each round starts with another of the five, so that none always runs
    // right after the same neighbour (a log checkpoint, a cold cache).
    const std::function<void()> paths[] = {run_command, run_in_place, run_kept, run_fresh, run_hand_off};
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 5; ++k) paths[(r + k) % 5]();
    }
    sqlite3_close(kept);

    std::printf("guarded transaction of 15 statements, %d rounds (median per transaction: wall, processor)\n",
                rounds);
    const double cmd = median_us(via_command.wall), cmd_cpu = median_us(via_command.cpu);
    auto line = [&](const char* label, const Times& t, bool ratio) {
        const double wall = median_us(t.wall), cpu = median_us(t.cpu);
        std::printf("  %-44s %9.1f us %9.1f us", label, wall, cpu);
        if (ratio) std::printf("   ratio %.2f, processor %.2f", cmd / wall, cmd_cpu / cpu);
        std::printf("\n");
    };
    line("command path (execute_sqlite_transaction):", via_command, false);
    line("the operation without the bridge:", in_place, false);
    line("C API, one kept connection:", direct_kept, true);
    line("C API, a new connection per transaction:", direct_fresh, true);
    line("hand-off of an empty task command:", hand_off, false);

    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
