"""The cluster a sharded job runs on: a client of a running scheduler, or a
local cluster on the loopback with a TLS certificate of the job's own and
scratch of its own, started on a thread while the driver counts the inputs
and, if there is time, plans and routes them."""

import os
import time

from itemsim import _sharded_tasks as tasks
from itemsim._job import JobFailed, write_atomically

# The embedded cluster listens here only.
LOOPBACK = "127.0.0.1"
# How long the driver waits on the cluster while giving a job up.
CLOSE_SECONDS = 10


def worker_slots(client):
    """Every task slot's worker address, the workers taken in turn."""
    workers = client.scheduler_info().get("workers", {})
    threads = {address: info.get("nthreads", 1) for address, info in workers.items()}
    slots = []
    for turn in range(max(threads.values(), default=0)):
        slots += [address for address in sorted(threads) if threads[address] > turn]
    return slots


def task_slots(client):
    """Tasks a running cluster runs at once (a local one's are known before it starts)."""
    return max(1, sum(client.nthreads().values()))


def default_native_threads(args):
    if args.native_threads:
        return args.native_threads
    if args.scheduler:
        return 1
    return max(1, len(os.sched_getaffinity(0)) // (args.workers * args.threads_per_worker))


def close_cluster(client, cluster):
    for closing in filter(None, (client, cluster)):
        try:
            closing.close(timeout=CLOSE_SECONDS)
        except Exception:  # a scheduler already gone; the job's outcome is known
            pass


def temporary_security(security_class):
    """The job's own self-signed certificate for every peer, held in memory, as
    Security.temporary() makes it but on a P-256 key: an RSA key of 2048 bits takes a
    fifth of a second of each job's start, a P-256 one a millisecond."""
    import datetime

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    key_text = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption()).decode()
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "dask-internal")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("dask-internal")]),
                           critical=False)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=365))
            .sign(key, hashes.SHA256()))
    cert_text = cert.public_bytes(serialization.Encoding.PEM).decode()
    return security_class(require_encryption=True, tls_ca_file=cert_text,
                          tls_client_key=key_text, tls_client_cert=cert_text,
                          tls_scheduler_key=key_text, tls_scheduler_cert=cert_text,
                          tls_worker_key=key_text, tls_worker_cert=cert_text)


def local_cluster(args, scratch):
    """Worker processes with their nannies on this machine, listening on the loopback only;
    the HTTP servers that Dask starts in any case get ports of their own there (no
    dashboard unless --dashboard), and the workers' scratch is the job's own folder."""
    import logging

    import dask
    from distributed import Nanny, Scheduler, SpecCluster
    from distributed.security import Security
    from distributed.worker_memory import parse_memory_limit

    dask.config.set({"temporary-directory": scratch})
    # Any user of the machine may connect to the loopback, and a client of the scheduler
    # runs code on the workers: every peer shows the job's own certificate, made here.
    try:
        security = temporary_security(Security)
    except ImportError:
        raise JobFailed("the local cluster's TLS needs Python's cryptography package "
                        "(python3-cryptography); or use --scheduler")
    http = LOOPBACK + ":0"
    scheduler = {"cls": Scheduler, "options": {
        "host": LOOPBACK, "port": 0, "protocol": "tls://", "security": security,
        "dashboard": bool(args.dashboard), "dashboard_address": args.dashboard or http}}
    worker = {"cls": Nanny, "options": {
        "host": LOOPBACK, "protocol": "tls://", "security": security,
        "nthreads": args.threads_per_worker, "dashboard": False, "dashboard_address": http,
        "local_directory": scratch,
        "memory_limit": parse_memory_limit("auto", 1, args.workers,
                                           logger=logging.getLogger("distributed")),
        "silence_logs": logging.ERROR}}
    return SpecCluster(scheduler=scheduler, workers={i: worker for i in range(args.workers)},
                       security=security, silence_logs=logging.ERROR)


def check_dashboard(cluster, address):
    """Fails when Dask served the dashboard elsewhere than asked (it takes another port
    when the one asked for is in use)."""
    from distributed.utils import clean_dashboard_address

    wanted = clean_dashboard_address(address)[0]["port"]
    if wanted and cluster.scheduler.http_server.port != wanted:
        raise JobFailed("cannot serve the dashboard at %s: the port is in use" % address)


def connect(args, scratch):
    """A client of the given scheduler, or of a local cluster of worker processes."""
    import logging

    from distributed import Client

    # A client closed while the scheduler is slow to answer can leave a
    # timed-out future of its own that asyncio reports when it is collected,
    # after the job's one line; the job's outcome is that line and the status.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    if args.scheduler:
        try:
            return Client(args.scheduler, timeout=60), None
        except OSError as error:
            raise JobFailed("cannot reach the scheduler at %s: %s" %
                            (args.scheduler, " ".join(str(error).split())))
    cluster = local_cluster(args, scratch)
    try:
        if args.dashboard:
            check_dashboard(cluster, args.dashboard)
        return Client(cluster), cluster
    except BaseException:
        close_cluster(None, cluster)
        raise


def run_here(function, step, work, options, retries, *inputs):
    """A step run by the driver as its task would run, retries included."""
    name, label, _, argv, _ = step
    for attempt in range(retries + 1):
        try:
            return function(label, name, argv, work, options, *inputs)
        except tasks.TaskFailed:
            if attempt >= retries or os.path.exists(os.path.join(work, tasks.CANCEL_MARKER)):
                raise


def wait_awake(futures):
    """Waits for every future of a thread pool, waking each 0.1 s, and raises the first
    failure: a stopping signal that the kernel hands one of the other threads reaches
    its handler on the main thread only when that thread wakes."""
    from concurrent.futures import FIRST_EXCEPTION, wait

    pending = set(futures)
    while pending:
        finished, pending = wait(pending, timeout=0.1, return_when=FIRST_EXCEPTION)
        for future in finished:
            future.result()


def count_while_cluster_starts(args, scratch, steps, work, options, phases):
    """Starts the local cluster on a thread and meanwhile runs the count steps here, on
    the cluster's own machine and at most its task slots at once, then the plan and the
    routes while the cluster is still starting: the first reads of the inputs need not
    wait the half second and more that the workers take to start. Returns (client,
    cluster, {name of a step run here: its task's result})."""
    from concurrent.futures import ThreadPoolExecutor

    counts = [step for step in steps if step[2] == "count"]
    starter = ThreadPoolExecutor(1, thread_name_prefix="itemsim-cluster")
    counters = ThreadPoolExecutor(min(len(counts), args.workers * args.threads_per_worker),
                                  thread_name_prefix="itemsim-count")

    def start_cluster():
        began = time.time()
        made = connect(args, scratch)
        phases.append(("driver:cluster-start", began, time.time()))
        return made

    starting = starter.submit(start_cluster)
    try:
        done = {}
        try:
            running = {step[0]: counters.submit(run_here, tasks.count_task, step, work,
                                                options, args.retries) for step in counts}
            wait_awake(running.values())
            done.update((name, future.result()) for name, future in running.items())
            if not starting.done():
                plan = next(step for step in steps if step[0] == "plan")
                planned = counters.submit(run_here, tasks.plan_task, plan, work, options,
                                          args.retries, *[done[need] for need in plan[4]])
                wait_awake([planned])
                done["plan"] = planned.result()
            if not starting.done():
                running = {step[0]: counters.submit(run_here, tasks.step_task, step, work,
                                                    options, args.retries, done["plan"])
                           for step in steps if step[0].startswith("route-")}
                wait_awake(running.values())
                done.update((name, future.result()) for name, future in running.items())
        except tasks.TaskFailed as error:
            raise JobFailed(str(error))
        wait_awake([starting])
        client, cluster = starting.result()
    except BaseException:
        # The running counts stop at the marker; the cluster is closed once it has started.
        try:
            write_atomically(os.path.join(work, tasks.CANCEL_MARKER), b"")
        except OSError:
            pass
        counters.shutdown(wait=True, cancel_futures=True)
        starter.shutdown(wait=True)
        if starting.exception() is None:
            close_cluster(*starting.result())
        raise
    counters.shutdown()
    starter.shutdown()
    return client, cluster, done
