import json

from django.http import HttpResponse, JsonResponse
from django.views.decorators.csrf import csrf_exempt


def index(request):
    return HttpResponse("<h1>django on the server</h1>")


@csrf_exempt
def form(request):
    return HttpResponse(f"name={request.POST.get('name', '')}")


@csrf_exempt
def echo_json(request):
    return JsonResponse({"received": json.loads(request.body), "path": request.path})
