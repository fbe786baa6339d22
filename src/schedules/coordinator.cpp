#include "schedules/coordinator.hpp"

#include <algorithm>
#include <map>

namespace ovra::schedules {

runtime::Task<Result<CoordinatorReply>> submit_schedule_request(std::shared_ptr<ScheduleCoordinator> coordinator,
                                                                CoordinatorRequest request) {
    auto [reply_tx, reply_rx] = runtime::OneShot<CoordinatorReply>::channel();
    // Named before co_await: g++ 12 destroys braced temporaries in a co_await expression twice.
    CoordinatorEnvelope envelope{std::move(request), std::move(reply_tx)};
    bool sent = co_await coordinator->sender().send(std::move(envelope));
    if (!sent) co_return fail("scheduler is stopped");
    auto reply = co_await reply_rx.recv();
    if (!reply) co_return fail("scheduler stopped before replying");
    co_return std::move(*reply);
}

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

struct StubWorker {
    std::string connection_id;
    std::map<std::string, RegisterExecutionContext> runs;

    CoordinatorReply handle(RegisterExecutionContext request) {
        for (const auto& id : request.read_only_connector_ids)
            if (!contains(request.connector_ids, id))
                return ExecutionContextRegistered{fail("read-only connectors must be attached to this scheduled task")};
        if (runs.contains(request.run_id))
            return ExecutionContextRegistered{fail("schedule execution permissions already registered")};
        ScheduleToolContext context{connection_id, request.run_id};
        runs.emplace(request.run_id, std::move(request));
        return ExecutionContextRegistered{std::move(context)};
    }

    CoordinatorReply handle(const AuthorizeToolCall& request) {
        if (request.connection_id != connection_id)
            return ToolCallAuthorized{fail("schedule connection expired; reconnect")};
        auto it = runs.find(request.run_id);
        if (it == runs.end()) return ToolCallAuthorized{fail("schedule execution permissions are not registered")};
        const auto& run = it->second;
        if (!contains(run.connector_ids, request.connector_id))
            return ToolCallAuthorized{fail("connector is not attached to this scheduled task")};
        return ToolCallAuthorized{ScheduleToolLimits{run.connector_ids, run.auto_approve,
                                                     contains(run.read_only_connector_ids, request.connector_id)}};
    }
};

runtime::Task<void> run_stub_worker(runtime::Channel<CoordinatorEnvelope>::Receiver receiver, std::string connection_id) {
    StubWorker worker{std::move(connection_id), {}};
    while (auto envelope = co_await receiver.recv()) {
        auto reply = std::visit([&](auto request) { return worker.handle(std::move(request)); },
                                std::move(envelope->request));
        envelope->reply.send(std::move(reply));
    }
}

}  // namespace

std::shared_ptr<ScheduleCoordinator> start_stub_coordinator(std::string connection_id) {
    auto [tx, rx] = runtime::Channel<CoordinatorEnvelope>::bounded(32);
    runtime::spawn(run_stub_worker(std::move(rx), std::move(connection_id)));
    return std::make_shared<ScheduleCoordinator>(std::move(tx));
}

}  // namespace ovra::schedules
